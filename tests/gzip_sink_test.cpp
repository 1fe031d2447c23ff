// The gzip outputs: members as bgzip writes them, from ISA-L and from zlib,
// that inflate to the very text written, however it was cut.
#include "output/gzip_sink.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "text_sink.h"

namespace {

// Inflates every member of |data| in turn, as gzip -d does.
std::string inflateMembers(const std::string& data) {
  z_stream z{};
  EXPECT_EQ(inflateInit2(&z, 16 + 15), Z_OK);
  std::string text;
  std::vector<char> out(1 << 16);
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  while (z.avail_in > 0) {
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    const int status = inflate(&z, Z_NO_FLUSH);
    text.append(out.data(), out.size() - z.avail_out);
    if (status == Z_STREAM_END) {
      inflateReset(&z);
    } else if (status != Z_OK) {
      ADD_FAILURE() << "inflate: " << status;
      break;
    }
  }
  inflateEnd(&z);
  return text;
}

// A text of runs that deflate well and runs that do not.
std::string sampleText(size_t size) {
  std::mt19937 random(7);
  std::string text;
  while (text.size() < size) {
    if (random() % 2 == 0) {
      text += "GENE" + std::to_string(random() % 1000) + "\t0\t0\t1\t0\t3\t\n";
    } else {
      for (int k = 0; k < 300; ++k) text += static_cast<char>(random());
    }
  }
  text.resize(size);
  return text;
}

std::string compress(const std::string& text, DeflateBackend backend, size_t piece) {
  std::string out;
  std::unique_ptr<OutputSink> sink = gzipSink(std::make_unique<TextSink>(&out), backend);
  for (size_t at = 0; at < text.size(); at += piece) {
    sink->write(text.data() + at, std::min(piece, text.size() - at));
  }
  std::string reason;
  EXPECT_TRUE(sink->close(&reason)) << reason;
  return out;
}

// The members' sizes as their BC fields give them; empty when a member
// lacks the field or the sizes do not add up to the whole.
std::vector<size_t> memberSizes(const std::string& data) {
  std::vector<size_t> sizes;
  for (size_t at = 0; at < data.size();) {
    if (data.size() - at < 26 || data.compare(at, 4, "\x1f\x8b\x08\x04") != 0 ||
        data.compare(at + 12, 4, std::string("BC\x02\x00", 4)) != 0) {
      return {};
    }
    const size_t size = (static_cast<unsigned char>(data[at + 16]) |
                         static_cast<unsigned char>(data[at + 17]) << 8) +
                        1;
    sizes.push_back(size);
    at += size;
    if (at > data.size()) return {};
  }
  return sizes;
}

class GzipSinkTest : public ::testing::TestWithParam<DeflateBackend> {};

TEST_P(GzipSinkTest, MembersInflateToTheTextHoweverItIsCut) {
  const std::string text = sampleText(5 * kGzipMemberText + 123);
  for (size_t piece : {size_t{1} << 20, size_t{4096}, size_t{7}}) {
    const std::string data = compress(text, GetParam(), piece);
    EXPECT_EQ(inflateMembers(data), text) << "pieces of " << piece;
    const std::vector<size_t> sizes = memberSizes(data);
    ASSERT_EQ(sizes.size(), 7u);  // six of text and the empty last one
    EXPECT_EQ(data.substr(data.size() - sizes.back()), GzipMembers::endMember());
    for (size_t size : sizes) EXPECT_LE(size, size_t{1} << 16);
  }
}

TEST_P(GzipSinkTest, AnEmptyTextIsTheEndMemberAlone) {
  const std::string data = compress("", GetParam(), 1);
  EXPECT_EQ(data, GzipMembers::endMember());
  EXPECT_EQ(inflateMembers(data), "");
}

TEST_P(GzipSinkTest, TextThatDoesNotDeflateIsStored) {
  std::mt19937 random(3);
  std::string text(kGzipMemberText, '\0');
  for (char& c : text) c = static_cast<char>(random());
  const std::string data = compress(text, GetParam(), text.size());
  EXPECT_EQ(inflateMembers(data), text);
  for (size_t size : memberSizes(data)) EXPECT_LE(size, size_t{1} << 16);
}

// Entry lines of a Matrix Market file, as --format mtx writes them, a
// member's worth, different for each |seed|.
std::string entryLines(unsigned seed) {
  std::mt19937 random(seed);
  std::string text;
  while (text.size() < kGzipMemberText) {
    text += std::to_string(1 + random() % 20000) + " " + std::to_string(1 + random() % 3000) + " " +
            std::to_string(1 + random() % (random() % 4 == 0 ? 200 : 4)) + "\n";
  }
  text.resize(kGzipMemberText);
  return text;
}

// A file's bytes must not depend on which thread compressed which member,
// nor on what the thread compressed before.
TEST_P(GzipSinkTest, EveryThreadCompressesATextToTheSameBytes) {
  std::vector<std::string> texts;
  for (unsigned seed = 0; seed < 60; ++seed) texts.push_back(entryLines(seed));
  std::vector<std::string> alone(texts.size());
  GzipMembers members(GetParam());
  for (size_t k = 0; k < texts.size(); ++k) {
    members.addMember(texts[k].data(), texts[k].size(), &alone[k]);
  }
  constexpr size_t kThreads = 16;
  std::vector<std::vector<std::string>> got(kThreads, std::vector<std::string>(texts.size()));
  std::vector<std::thread> threads;
  for (size_t t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      GzipMembers own(GetParam());
      for (int round = 0; round < 3; ++round) {
        for (size_t i = 0; i < texts.size(); ++i) {
          const size_t k = (i + 7 * t) % texts.size();
          got[t][k].clear();
          own.addMember(texts[k].data(), texts[k].size(), &got[t][k]);
        }
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (size_t t = 0; t < kThreads; ++t) {
    for (size_t k = 0; k < texts.size(); ++k) {
      EXPECT_EQ(got[t][k], alone[k]) << "thread " << t << ", text " << k;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Backends, GzipSinkTest,
                         ::testing::Values(DeflateBackend::zlib, DeflateBackend::isal),
                         [](const ::testing::TestParamInfo<DeflateBackend>& info) {
                           return info.param == DeflateBackend::zlib ? "zlib" : "isal";
                         });

TEST(GzipSink, BothBackendsGiveTheSameText) {
  const std::string text = sampleText(3 * kGzipMemberText);
  EXPECT_EQ(inflateMembers(compress(text, DeflateBackend::isal, 1000)),
            inflateMembers(compress(text, DeflateBackend::zlib, 999)));
  if (!haveIsalDeflate()) GTEST_SKIP() << "a build without ISA-L: both are zlib";
}

TEST(GzipSink, CrcIsGzips) {
  const std::string text = "gene\tc1\t\n";
  EXPECT_EQ(gzipCrc(0, text.data(), text.size()),
            crc32(0, reinterpret_cast<const Bytef*>(text.data()), text.size()));
}

}  // namespace

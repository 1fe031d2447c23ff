// The outputs' names: a label made a file name that every system can hold,
// names equal where file names ignore case, and the paths of the formats.
#include "output/output_files.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(OutputFiles, LabelFileNames) {
  struct {
    std::string label;
    std::string name;
  } cases[] = {
      {"B cell", "B cell"},
      {"CD4+ T", "CD4+ T"},
      {"a/b", "a_b"},
      {"a\\b:c*d?e\"f<g>h|i", "a_b_c_d_e_f_g_h_i"},
      {"tab\there\x01\x7f", "tab_here__"},
      {"x.", "x"},
      {"x. . ", "x"},
      {" x", " x"},
      {".hidden", ".hidden"},
      {"", "_"},
      {".", "_"},
      {"..", "_"},
      {" ", "_"},
      {"CON", "_CON"},
      {"con", "_con"},
      {"Nul.txt", "_Nul.txt"},
      {"aux.tar.gz", "_aux.tar.gz"},
      {"PRN ", "_PRN"},
      {"COM1", "_COM1"},
      {"lpt9.x", "_lpt9.x"},
      {"COM0", "_COM0"},
      {"lpt\xc2\xb9", "_lpt\xc2\xb9"},  // a superscript 1
      {"COM\xc2\xb4", "COM\xc2\xb4"},   // an acute accent is no port
      {"COM10", "COM10"},
      {"CONSOLE", "CONSOLE"},
      {"xCON", "xCON"},
      {"细胞", "细胞"},
  };
  for (const auto& c : cases) EXPECT_EQ(labelFileName(c.label), c.name) << c.label;
}

TEST(OutputFiles, NamesEqualIgnoringCase) {
  EXPECT_TRUE(sameFileNameIgnoringCase("B cell", "b CELL"));
  EXPECT_TRUE(sameFileNameIgnoringCase("", ""));
  EXPECT_FALSE(sameFileNameIgnoringCase("B cell", "B cells"));
  EXPECT_FALSE(sameFileNameIgnoringCase("a_b", "a-b"));
  EXPECT_FALSE(sameFileNameIgnoringCase("[", "{"));  // not letters, 0x20 apart
}

TEST(OutputFiles, PathsInTheDirectory) {
  OutputSettings settings;
  EXPECT_EQ(outputPath(settings, "3"), "3.txt");
  settings.directory = "out/a";
  EXPECT_EQ(outputPath(settings, "B cell"), "out/a/B cell.txt");
  settings.directory = "out/";
  settings.format = OutputFormat::tsv;
  EXPECT_EQ(outputPath(settings, "-1"), "out/-1.tsv");
  settings.directory = "out\\";
  EXPECT_EQ(outputPath(settings, "x"), "out\\x.tsv");
}

}  // namespace

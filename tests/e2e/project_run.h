// Running kest inside a project folder, and reading back the PDFs it writes with
// poppler's tools, for the process-level tests of the project commands.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "e2e/kest_home.h"

namespace kest::e2e {

// kest with args, started in dir, with home's environment plus extraEnv.
ProcessResult KestIn(const KestHome& home, const std::string& dir, std::vector<std::string> args,
                     std::string_view input = {}, const std::vector<std::string>& extraEnv = {});

// Whether a program is on the PATH of the test.
bool HaveProgram(const std::string& name);

// What a command line printed on standard output, or nothing when it failed.
std::optional<std::string> Capture(const std::vector<std::string>& argv);

// The pids of processes whose command line, as ps shows it, contains marker.
std::vector<pid_t> ProcessesWith(const std::string& marker);
// True once no process with marker is left (a killed one takes a moment to go).
bool NoneLeft(const std::string& marker);

// One word of `pdftotext -bbox`, in points from the top left of its page.
struct PdfWord {
  double xMin = 0, yMin = 0, xMax = 0, yMax = 0;
  std::string text;
  int page = 0;  // counting from 1
};
std::vector<PdfWord> PdfWords(const std::string& pdf);
// `pdftotext -raw` of one page (the default mode merges narrow blanks).
std::string PdfPageText(const std::string& pdf, int page);
int PdfPageCount(const std::string& pdf);

}  // namespace kest::e2e

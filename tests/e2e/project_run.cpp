/*
 * Runs kest and helper programs through RunProcess and turns their text output into values tests
 * can compare. Capture is the common step for ps, pdftotext and pdfinfo: it passes on standard
 * output only for exit status 0, and each caller maps a failure to its own empty value or -1.
 */
#include "e2e/project_run.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <regex>
#include <sstream>
#include <thread>

namespace kest::e2e {

ProcessResult KestIn(const KestHome& home, const std::string& dir, std::vector<std::string> args,
                     std::string_view input, const std::vector<std::string>& extraEnv) {
  // The shell takes dir as $0 and the binary with its args as "$@", so none of them needs quoting.
  // exec replaces the shell, so the status is kest's own; if cd fails, kest never starts.
  std::vector<std::string> argv = {"/bin/sh", "-c", "cd \"$0\" && exec \"$@\"", dir, KestBinary()};
  for (auto& a : args) argv.push_back(std::move(a));
  return RunProcess(argv, home.env(extraEnv), input);
}

bool HaveProgram(const std::string& name) {
  return std::system(("command -v '" + name + "' >/dev/null 2>&1").c_str()) == 0;
}

std::optional<std::string> Capture(const std::vector<std::string>& argv) {
  ProcessResult r = RunProcess(argv, {"PATH=/usr/local/bin:/usr/bin:/bin", "LANG=C.UTF-8"});
  if (r.status != 0) return std::nullopt;
  return r.out;
}

std::vector<pid_t> ProcessesWith(const std::string& marker) {
  std::vector<pid_t> pids;
  auto listing = Capture({"ps", "-eo", "pid=,args="});
  if (!listing) return pids;
  std::istringstream lines(*listing);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.find(marker) == std::string::npos) continue;
    // The "=" signs in the ps format drop the header, so each line starts with a pid. stol skips
    // leading blanks and stops after the digits: "  412 kest" gives 412.
    pids.push_back(static_cast<pid_t>(std::stol(line)));
  }
  return pids;
}

bool NoneLeft(const std::string& marker) {
  // 100 tries with 20 ms between them allow about 2 seconds, plus the time ps takes.
  for (int i = 0; i < 100; ++i) {
    if (ProcessesWith(marker).empty()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

std::vector<PdfWord> PdfWords(const std::string& pdf) {
  std::vector<PdfWord> words;
  auto html = Capture({"pdftotext", "-bbox", pdf, "-"});
  if (!html) return words;
  int page = 0;
  static const std::regex word(
      R"re(<word xMin="([-0-9.]+)" yMin="([-0-9.]+)" xMax="([-0-9.]+)" yMax="([-0-9.]+)">([^<]*)</word>)re");
  std::size_t pos = 0;
  for (;;) {
    std::size_t pageAt = html->find("<page ", pos);
    std::size_t wordAt = html->find("<word ", pos);
    if (wordAt == std::string::npos) break;
    // A page tag ahead of the next word raises the count first, so words get the right page even
    // after pages without words.
    if (pageAt != std::string::npos && pageAt < wordAt) {
      ++page;
      pos = pageAt + 1;
      continue;
    }
    std::size_t end = html->find("</word>", wordAt);
    std::smatch m;
    std::string one = html->substr(wordAt, end + 7 - wordAt);
    if (std::regex_match(one, m, word)) {
      // The text stays as the markup has it, with entities such as &amp; not decoded.
      words.push_back({std::stod(m[1]), std::stod(m[2]), std::stod(m[3]), std::stod(m[4]), m[5], page});
    }
    pos = end;
  }
  return words;
}

std::string PdfPageText(const std::string& pdf, int page) {
  auto text = Capture({"pdftotext", "-raw", "-f", std::to_string(page), "-l", std::to_string(page), pdf, "-"});
  return text.value_or("");
}

int PdfPageCount(const std::string& pdf) {
  auto info = Capture({"pdfinfo", pdf});
  if (!info) return -1;
  std::smatch m;
  static const std::regex pages(R"(Pages:\s+(\d+))");
  if (!std::regex_search(*info, m, pages)) return -1;
  return std::stoi(m[1]);
}

}  // namespace kest::e2e

// Finding the transcripts of Codex, Claude Code and Qwen Code under the home
// directory (and the Qwen Code folders named by QWEN_HOME and QWEN_RUNTIME_DIR).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "autosync/transcript.h"
#include "autosync/transcript_file.h"

namespace kest::autosync {

struct Report;

// Transcripts collected by one sync, over all roots.
inline constexpr std::size_t kMaxTranscripts = 10000;

// A discovered transcript.
struct sourceFile {
  std::string Provider;
  std::string Path;  // as found: the root joined with the walked names, clean
  std::int64_t Size = 0;
  std::int64_t ModifiedNs = 0;
  TranscriptReader Reader = nullptr;
  // The rest of what lstat said during discovery; lets a long-lived process tell
  // that a file it fingerprinted before is provably the same file.
  FileIdentity Identity;
};

// Walks the roots in their fixed order, entries in lexical order, following no
// symbolic link below a root, and returns the collected transcripts oldest first
// (equal times by path). Problems become warnings in the report.
std::vector<sourceFile> discover(const std::string& home, Report& report);

}  // namespace kest::autosync

// What each tool call asks for, read from its raw JSON input by one decoder per
// tool. The tool acts on the record, and the one-line summary that is shown,
// audited and put to the user for approval is made from the same record (see
// summary.h), so what is shown is what runs. Members are read by the rule for
// outside JSON: the exact name first, then any letter case; null is absent.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "verify/verify.h"

namespace kest::agent {

// A decoded input: every member that could be read, and the first problem (the
// input is not a JSON object, or a member is of the wrong kind) as the text a
// tool reports after "invalid input JSON: ". A member that could not be read is
// left empty. A tool runs only when err is empty.
template <typename T>
struct decodedInput {
  T in;
  std::optional<Error> err;
};

// read_file, delete_file, list_files.
struct fileInput {
  std::string path;
};
struct writeFileInput {
  std::string path;
  std::string content;
};
struct searchInput {
  std::string query;
};
struct commandInput {
  std::string command;
};
struct setupInput {
  std::string language;
  std::string module;
  std::vector<std::string> deps;
};
struct verifyInput {
  // Absent when the input has no list of checks (or one that does not decode).
  std::optional<std::vector<verify::Check>> checks;
};

decodedInput<fileInput> decodeFileInput(std::string_view raw);
decodedInput<writeFileInput> decodeWriteFileInput(std::string_view raw);
decodedInput<searchInput> decodeSearchInput(std::string_view raw);
decodedInput<commandInput> decodeCommandInput(std::string_view raw);
decodedInput<setupInput> decodeSetupInput(std::string_view raw);
decodedInput<verifyInput> decodeVerifyInput(std::string_view raw);

}  // namespace kest::agent

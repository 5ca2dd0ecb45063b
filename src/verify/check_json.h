// The JSON form of checks, shared by the verify_app tool's input, verification
// ledgers and work contracts. Members are written in declaration order; every
// member but "type" (and "path" of a request) only when it is set: not empty, not
// zero, and for "expect_exit" present. "expect_header" is written with its names
// in ascending order.
//
// Reading follows the program's rule for outside JSON: unknown members are
// ignored, names match exactly first and then in any letter case, null counts as
// absent. A member of the wrong type fails with a text naming it, such as
// `requests[0].expect_status: expected integer, got string`.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "verify/verify.h"

namespace kest::verify {

void WriteCheck(JsonWriter& w, const Check& check);
void WriteHTTPRequest(JsonWriter& w, const HTTPRequest& request);
// The compact JSON text of one check.
std::string CheckJson(const Check& check);

kest::Result<Check> DecodeCheck(const JsonValue& value);
// A JSON array of checks; element errors are prefixed with their index ("[2].port: …").
kest::Result<std::vector<Check>> DecodeChecks(const JsonValue& value);

}  // namespace kest::verify

// A small JSON Schema model: enough to describe the records a tool takes and
// returns, to publish them as JSON Schema and to check a JSON value against them.
// A record declares its schema once, beside the code that writes the record, so
// the published schema, the run-time check and the writer cannot drift apart.
//
//   Schema in = Schema::Object()
//       .Required("query", Schema::String("what to look for"))
//       .Property("alternates", Schema::Array(Schema::String(), "other wordings"))
//       .Property("limit", Schema::Integer("maximum results").Minimum(1));
//
// Records are closed: a property that is not declared is refused. Lists accept
// null as well as an array unless NotNull() is given, because a record writes an
// empty list as null as readily as []. Property names match exactly.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace kest::mcp {

struct SchemaProperty;

class Schema {
 public:
  enum class Kind { Any, String, Integer, Number, Boolean, Array, Object, Map };

  // Any JSON value.
  static Schema Any(std::string description = {});
  static Schema String(std::string description = {});
  // A number written as an integer (no fraction, no exponent) within int64.
  static Schema Integer(std::string description = {});
  static Schema Number(std::string description = {});
  static Schema Boolean(std::string description = {});
  // A list of items; null is accepted too unless NotNull() is called.
  static Schema Array(Schema items, std::string description = {});
  // A record with the properties added by Property and Required, and no others.
  static Schema Object(std::string description = {});
  // An object whose members all follow values, whatever their names.
  static Schema Map(Schema values, std::string description = {});

  // Builders; each returns *this.
  Schema& Property(std::string name, Schema schema);
  Schema& Required(std::string name, Schema schema);
  Schema& Describe(std::string description);
  // Accept null besides the kind's own values.
  Schema& Nullable();
  // Refuse null (lists accept it by default).
  Schema& NotNull();
  // Strings only: the allowed values.
  Schema& Enum(std::vector<std::string> values);
  // Integers and numbers only: inclusive bounds.
  Schema& Minimum(double bound);
  Schema& Maximum(double bound);

  Kind kind() const { return kind_; }
  const std::string& description() const { return description_; }
  const std::vector<SchemaProperty>& properties() const { return properties_; }
  // The property with exactly this name, or null.
  const SchemaProperty* FindProperty(std::string_view name) const;

  // The JSON Schema text of this schema, as a value.
  JsonValue ToJson() const;

  // Checks v. The error names the first problem and where it is, e.g.
  // `missing required property "query"` or
  // `property "messages[1].role" must be a string, not a number`.
  Status Validate(const JsonValue& v) const;

 private:
  explicit Schema(Kind kind, std::string description);
  void validateAt(const JsonValue& v, std::string& path, std::optional<Error>& err) const;

  Kind kind_;
  bool nullable_ = false;
  std::string description_;
  std::vector<std::string> enum_;
  std::optional<double> minimum_;
  std::optional<double> maximum_;
  // Array: one element, the item schema. Map: one element, the value schema.
  std::vector<Schema> element_;
  std::vector<SchemaProperty> properties_;
};

struct SchemaProperty {
  std::string name;
  Schema schema;
  bool required = false;
};

}  // namespace kest::mcp

/*
 * Builds trees of schemas and walks them in two ways: one walk writes the tree as JSON Schema, the
 * other checks a JSON value against it. Factories and builders only store settings, and nested
 * schemas are held by value inside their parent. The checking walk hands one path string and one
 * error slot down the tree, so the first problem found ends it and is named by its full path. Both
 * walks must read a setting the same way, or the published schema would promise something the
 * check refuses.
 */
#include "mcp/schema.h"

#include <cmath>
#include <utility>

#include "base/quote.h"

namespace kest::mcp {

namespace {

// Object and Map share a type name, since JSON has one object type. Any gives an empty name, which
// ToJson leaves out.
std::string_view kindName(Schema::Kind k) {
  switch (k) {
    case Schema::Kind::Any: return "";
    case Schema::Kind::String: return "string";
    case Schema::Kind::Integer: return "integer";
    case Schema::Kind::Number: return "number";
    case Schema::Kind::Boolean: return "boolean";
    case Schema::Kind::Array: return "array";
    case Schema::Kind::Object:
    case Schema::Kind::Map: return "object";
  }
  return "";
}

std::string_view kindPhrase(Schema::Kind k) {
  switch (k) {
    case Schema::Kind::Any: return "any value";
    case Schema::Kind::String: return "a string";
    case Schema::Kind::Integer: return "an integer";
    case Schema::Kind::Number: return "a number";
    case Schema::Kind::Boolean: return "a boolean";
    case Schema::Kind::Array: return "an array";
    case Schema::Kind::Object:
    case Schema::Kind::Map: return "an object";
  }
  return "";
}

std::string_view valuePhrase(const JsonValue& v) {
  switch (v.Type()) {
    case JsonType::Null: return "null";
    case JsonType::Bool: return "a boolean";
    case JsonType::Number: return "a number";
    case JsonType::String: return "a string";
    case JsonType::Array: return "an array";
    case JsonType::Object: return "an object";
  }
  return "";
}

// A bound as short text: integral values without a fraction.
std::string boundText(double d) {
  std::string out;
  // Integral values below the limit fit a long long, so 100 prints as 100, while 0.5 takes the
  // other branch. The range test comes before the cast, which is undefined for a value that does
  // not fit.
  if (std::isfinite(d) && std::floor(d) == d && std::fabs(d) < 9.0e15) {
    out = std::to_string(static_cast<long long>(d));
  } else {
    AppendJsonDouble(out, d);
  }
  return out;
}

// Uses the same test as boundText, so a published bound and the one in an error message agree on
// being whole.
JsonValue boundValue(double d) {
  if (std::isfinite(d) && std::floor(d) == d && std::fabs(d) < 9.0e15) {
    return JsonValue(static_cast<int64_t>(d));
  }
  return JsonValue(d);
}

// An empty path means the root value, which has no property name to quote.
std::string where(const std::string& path) { return path.empty() ? std::string("value") : "property " + Quote(path); }

Error invalid(std::string message) {
  return Error(std::move(message), std::make_error_code(std::errc::invalid_argument));
}

}  // namespace

Schema::Schema(Kind kind, std::string description) : kind_(kind), description_(std::move(description)) {}

Schema Schema::Any(std::string description) { return Schema(Kind::Any, std::move(description)); }
Schema Schema::String(std::string description) { return Schema(Kind::String, std::move(description)); }
Schema Schema::Integer(std::string description) { return Schema(Kind::Integer, std::move(description)); }
Schema Schema::Number(std::string description) { return Schema(Kind::Number, std::move(description)); }
Schema Schema::Boolean(std::string description) { return Schema(Kind::Boolean, std::move(description)); }

Schema Schema::Array(Schema items, std::string description) {
  Schema s(Kind::Array, std::move(description));
  s.nullable_ = true;
  // ToJson and validateAt take element_.front() unchecked, so an Array must get its one item
  // schema here.
  s.element_.push_back(std::move(items));
  return s;
}

Schema Schema::Object(std::string description) { return Schema(Kind::Object, std::move(description)); }

Schema Schema::Map(Schema values, std::string description) {
  Schema s(Kind::Map, std::move(description));
  s.element_.push_back(std::move(values));
  return s;
}

Schema& Schema::Property(std::string name, Schema schema) {
  // Declaration order is kept and becomes the order in the published schema. Growing the list can
  // move its entries, so a pointer from an earlier FindProperty must not be used after this.
  properties_.push_back(SchemaProperty{std::move(name), std::move(schema), false});
  return *this;
}

Schema& Schema::Required(std::string name, Schema schema) {
  properties_.push_back(SchemaProperty{std::move(name), std::move(schema), true});
  return *this;
}

Schema& Schema::Describe(std::string description) {
  description_ = std::move(description);
  return *this;
}

Schema& Schema::Nullable() {
  nullable_ = true;
  return *this;
}

Schema& Schema::NotNull() {
  nullable_ = false;
  return *this;
}

Schema& Schema::Enum(std::vector<std::string> values) {
  // Replaces any earlier list. An empty one means no restriction, in ToJson and in validateAt
  // alike.
  enum_ = std::move(values);
  return *this;
}

Schema& Schema::Minimum(double bound) {
  minimum_ = bound;
  return *this;
}

Schema& Schema::Maximum(double bound) {
  maximum_ = bound;
  return *this;
}

const SchemaProperty* Schema::FindProperty(std::string_view name) const {
  for (const auto& p : properties_) {
    if (p.name == name) return &p;
  }
  return nullptr;
}

JsonValue Schema::ToJson() const {
  JsonValue out = JsonValue::Object();
  if (kind_ != Kind::Any) {
    std::string_view name = kindName(kind_);
    if (nullable_) {
      out.Set("type", JsonValue::Array().Push("null").Push(name));
    } else {
      out.Set("type", name);
    }
  }
  if (!description_.empty()) out.Set("description", description_);
  if (!enum_.empty()) {
    JsonValue values = JsonValue::Array();
    for (const auto& e : enum_) values.Push(e);
    // In JSON Schema a value must satisfy type and enum together, so null has to be listed here as
    // well.
    if (nullable_) values.Push(nullptr);
    out.Set("enum", std::move(values));
  }
  if (minimum_) out.Set("minimum", boundValue(*minimum_));
  if (maximum_) out.Set("maximum", boundValue(*maximum_));
  switch (kind_) {
    case Kind::Array: out.Set("items", element_.front().ToJson()); break;
    case Kind::Object: {
      JsonValue props = JsonValue::Object();
      JsonValue required = JsonValue::Array();
      for (const auto& p : properties_) {
        props.Set(p.name, p.schema.ToJson());
        if (p.required) required.Push(p.name);
      }
      out.Set("properties", std::move(props));
      if (required.Size() > 0) out.Set("required", std::move(required));
      out.Set("additionalProperties", false);
      break;
    }
    case Kind::Map: out.Set("additionalProperties", element_.front().ToJson()); break;
    default: break;
  }
  return out;
}

Status Schema::Validate(const JsonValue& v) const {
  std::string path;
  std::optional<Error> err;
  validateAt(v, path, err);
  if (err) return std::unexpected(std::move(*err));
  return {};
}

// Sets err at the first problem and otherwise leaves it empty. On return path is as it was on
// entry, because each level cuts off what it added.
void Schema::validateAt(const JsonValue& v, std::string& path, std::optional<Error>& err) const {
  if (err || kind_ == Kind::Any) return;
  // Null is settled before the kind is looked at, so a nullable string with an enum accepts it
  // without a search of the list.
  if (v.IsNull() && nullable_) return;

  auto typeError = [&] {
    std::string want(kindPhrase(kind_));
    if (nullable_) want += " or null";
    err = invalid(where(path) + " must be " + want + ", not " + std::string(valuePhrase(v)));
  };
  auto checkBounds = [&](double d) {
    if (minimum_ && d < *minimum_) {
      err = invalid(where(path) + " must be at least " + boundText(*minimum_));
    } else if (maximum_ && d > *maximum_) {
      err = invalid(where(path) + " must be at most " + boundText(*maximum_));
    }
  };

  switch (kind_) {
    case Kind::Any: return;
    case Kind::String: {
      if (!v.IsString()) return typeError();
      if (enum_.empty()) return;
      for (const auto& e : enum_) {
        if (v.AsString() == e) return;
      }
      std::string list;
      for (const auto& e : enum_) {
        if (!list.empty()) list += ", ";
        list += Quote(e);
      }
      err = invalid(where(path) + " must be one of " + list);
      return;
    }
    case Kind::Integer: {
      if (!v.IsNumber()) return typeError();
      // Empty for 2.5, for 1e1 and for values beyond int64. The message quotes the number's own
      // text, so the caller sees what was sent.
      auto n = v.AsInt64();
      if (!n) {
        err = invalid(where(path) + " must be an integer, not " + std::string(v.Text()));
        return;
      }
      return checkBounds(static_cast<double>(*n));
    }
    case Kind::Number: {
      if (!v.IsNumber()) return typeError();
      auto d = v.AsDouble();
      if (!d) {
        err = invalid(where(path) + " is out of range");
        return;
      }
      return checkBounds(*d);
    }
    case Kind::Boolean:
      if (!v.IsBool()) typeError();
      return;
    case Kind::Array: {
      if (!v.IsArray()) return typeError();
      // With path at messages, item 1 is checked as messages[1], and a nested record may extend
      // that to messages[1].text. Cutting back to keep before the next item lets one string serve
      // the whole walk.
      std::size_t keep = path.size();
      std::size_t i = 0;
      for (const auto& item : v.Items()) {
        path += '[';
        path += std::to_string(i++);
        path += ']';
        element_.front().validateAt(item, path, err);
        path.resize(keep);
        if (err) return;
      }
      return;
    }
    case Kind::Object:
    case Kind::Map: {
      if (!v.IsObject()) return typeError();
      std::size_t keep = path.size();
      auto enter = [&](std::string_view name) {
        // No dot at the root: title, but counts.a one level down.
        if (!path.empty()) path += '.';
        path += name;
      };
      for (const auto& m : v.Members()) {
        // Stays null for a member that an Object did not declare. A Map uses its one value schema
        // for every member.
        const Schema* s = nullptr;
        if (kind_ == Kind::Map) {
          s = &element_.front();
        } else if (const SchemaProperty* p = FindProperty(m.name)) {
          s = &p->schema;
        }
        enter(m.name);
        if (s == nullptr) {
          err = invalid("unknown property " + Quote(path));
        } else {
          s->validateAt(m.value, path, err);
        }
        path.resize(keep);
        if (err) return;
      }
      // Runs after the members, so a misspelt key is reported as unknown before the right one is
      // reported missing. A member that is null counts as present here; whether null is allowed
      // was decided above.
      for (const auto& p : properties_) {
        if (!p.required || v.FindExact(p.name) != nullptr) continue;
        enter(p.name);
        err = invalid("missing required property " + Quote(path));
        path.resize(keep);
        return;
      }
      return;
    }
  }
}

}  // namespace kest::mcp

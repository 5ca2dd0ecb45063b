/*
 * Turns a Store into indented JSON by appending constant pieces and encoded values to one string.
 * Both encodeStore forms drive the same Encoder in a fixed order: begin, conversation for each
 * entry in store order, then end. One form collects the whole text in the caller's string; the
 * other hands it to a sink in pieces that join up to the same text. The store must not change
 * meanwhile, because begin and end both test whether it has conversations.
 */
#include "archive/codec.h"

#include "base/json.h"

namespace kest::archive {
namespace {

// Writes the fixed layout directly: the punctuation and keys are constants, strings
// go through the program's one JSON string writer, which copies runs of plain bytes.
class Encoder {
 public:
  explicit Encoder(std::string& out) : out_(out) {}

  void begin(const Store& s) {
    out_.append("{\n  \"version\": ");
    appendInt(s.Version);
    out_.append(",\n  \"conversations\": ");
    // An empty list is closed right here; otherwise the bracket stays open and end writes the
    // closing one.
    if (s.Conversations.empty()) out_.append("[]");
    else out_.append("[\n");
  }

  void conversation(const Conversation& c, bool last) {
    out_.append("    {\n      \"id\": ");
    AppendJsonString(out_, c.ID);
    out_.append(",\n      \"provider\": ");
    AppendJsonString(out_, c.Provider);
    out_.append(",\n      \"collection\": ");
    AppendJsonString(out_, c.Collection);
    // With an empty ID the key is left out rather than written as an empty string.
    if (!c.WorkspaceID.empty()) {
      out_.append(",\n      \"workspace_id\": ");
      AppendJsonString(out_, c.WorkspaceID);
    }
    out_.append(",\n      \"title\": ");
    AppendJsonString(out_, c.Title);
    out_.append(",\n      \"created_at\": ");
    appendTime(c.CreatedAt);
    out_.append(",\n      \"updated_at\": ");
    appendTime(c.UpdatedAt);
    out_.append(",\n      \"source_file\": ");
    AppendJsonString(out_, c.SourceFile);
    out_.append(",\n      \"source_id\": ");
    AppendJsonString(out_, c.SourceID);
    out_.append(",\n      \"messages\": ");
    if (c.Messages.empty()) {
      out_.append("[]");
    } else {
      out_.append("[\n");
      for (std::size_t i = 0; i < c.Messages.size(); ++i) {
        const Message& m = c.Messages[i];
        out_.append("        {\n          \"id\": ");
        AppendJsonString(out_, m.ID);
        out_.append(",\n          \"role\": ");
        AppendJsonString(out_, m.Role);
        out_.append(",\n          \"text\": ");
        AppendJsonString(out_, m.Text);
        out_.append(",\n          \"created_at\": ");
        appendTime(m.CreatedAt);
        out_.append(i + 1 == c.Messages.size() ? "\n        }\n" : "\n        },\n");
      }
      out_.append("      ]");
    }
    out_.append(last ? "\n    }\n" : "\n    },\n");
  }

  void end(const Store& s) {
    if (!s.Conversations.empty()) out_.append("  ]");
    if (!s.Tombstones.empty()) {
      out_.append(",\n  \"tombstones\": [\n");
      for (std::size_t i = 0; i < s.Tombstones.size(); ++i) {
        out_.append("    ");
        AppendJsonString(out_, s.Tombstones[i]);
        out_.append(i + 1 == s.Tombstones.size() ? "\n" : ",\n");
      }
      out_.append("  ]");
    }
    out_.append("\n}\n");
  }

 private:
  void appendInt(long long v) { out_.append(std::to_string(v)); }

  // RFC 3339 text never needs escaping.
  void appendTime(const Time& t) {
    out_.push_back('"');
    out_.append(t.FormatRFC3339Nano());
    out_.push_back('"');
  }

  std::string& out_;
};

}  // namespace

// Appends to out without clearing it, so text already there stays in front.
void encodeStore(const Store& store, std::string& out) {
  Encoder e(out);
  e.begin(store);
  for (std::size_t i = 0; i < store.Conversations.size(); ++i) {
    e.conversation(store.Conversations[i], i + 1 == store.Conversations.size());
  }
  e.end(store);
}

Status encodeStore(const Store& store, const EncodeSink& sink, std::size_t chunkBytes) {
  std::string buf;
  // A conversation is added whole before the size is checked, so the buffer can run past
  // chunkBytes; the extra quarter leaves room for that, for example 1250 bytes for chunks of 1000.
  buf.reserve(chunkBytes + chunkBytes / 4);
  Encoder e(buf);
  e.begin(store);
  for (std::size_t i = 0; i < store.Conversations.size(); ++i) {
    e.conversation(store.Conversations[i], i + 1 == store.Conversations.size());
    if (buf.size() >= chunkBytes) {
      // A failed sink ends the encoding at once, with earlier pieces already handed over.
      if (auto s = sink(buf); !s) return s;
      buf.clear();
    }
  }
  e.end(store);
  // end always adds closing text, so this last piece is never empty.
  return sink(buf);
}

}  // namespace kest::archive

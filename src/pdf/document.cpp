#include "pdf/document.h"

#include <cairo-ft.h>
#include <cairo-pdf.h>
#include <cairo.h>
#include <fcntl.h>
#include <ft2build.h>
#include FT_FREETYPE_H
#include <unistd.h>

#include <cerrno>
#include <map>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/lazy_library.h"
#include "base/paths.h"
#include "base/text.h"
#include "kestfs/replace.h"

namespace kest::pdf {

namespace {

// cairo and FreeType, opened by the first document a command writes (openLibraries).
constinit LazyLibrary libcairo{KEST_LIBCAIRO};
constinit LazyLibrary libfreetype{KEST_LIBFREETYPE};
KEST_LAZY_FUNCTION(libcairo, cairo_create);
KEST_LAZY_FUNCTION(libcairo, cairo_destroy);
KEST_LAZY_FUNCTION(libcairo, cairo_fill);
KEST_LAZY_FUNCTION(libcairo, cairo_font_face_destroy);
KEST_LAZY_FUNCTION(libcairo, cairo_font_face_set_user_data);
KEST_LAZY_FUNCTION(libcairo, cairo_font_face_status);
KEST_LAZY_FUNCTION(libcairo, cairo_font_options_create);
KEST_LAZY_FUNCTION(libcairo, cairo_font_options_destroy);
KEST_LAZY_FUNCTION(libcairo, cairo_font_options_set_hint_metrics);
KEST_LAZY_FUNCTION(libcairo, cairo_font_options_set_hint_style);
KEST_LAZY_FUNCTION(libcairo, cairo_ft_font_face_create_for_ft_face);
KEST_LAZY_FUNCTION(libcairo, cairo_glyph_free);
KEST_LAZY_FUNCTION(libcairo, cairo_line_to);
KEST_LAZY_FUNCTION(libcairo, cairo_matrix_init_identity);
KEST_LAZY_FUNCTION(libcairo, cairo_matrix_init_scale);
KEST_LAZY_FUNCTION(libcairo, cairo_move_to);
KEST_LAZY_FUNCTION(libcairo, cairo_pdf_surface_create_for_stream);
KEST_LAZY_FUNCTION(libcairo, cairo_rectangle);
KEST_LAZY_FUNCTION(libcairo, cairo_scaled_font_create);
KEST_LAZY_FUNCTION(libcairo, cairo_scaled_font_destroy);
KEST_LAZY_FUNCTION(libcairo, cairo_scaled_font_extents);
KEST_LAZY_FUNCTION(libcairo, cairo_scaled_font_glyph_extents);
KEST_LAZY_FUNCTION(libcairo, cairo_scaled_font_status);
KEST_LAZY_FUNCTION(libcairo, cairo_scaled_font_text_to_glyphs);
KEST_LAZY_FUNCTION(libcairo, cairo_set_font_options);
KEST_LAZY_FUNCTION(libcairo, cairo_set_line_width);
KEST_LAZY_FUNCTION(libcairo, cairo_set_scaled_font);
KEST_LAZY_FUNCTION(libcairo, cairo_set_source_rgb);
KEST_LAZY_FUNCTION(libcairo, cairo_show_page);
KEST_LAZY_FUNCTION(libcairo, cairo_show_text_glyphs);
KEST_LAZY_FUNCTION(libcairo, cairo_status);
KEST_LAZY_FUNCTION(libcairo, cairo_status_to_string);
KEST_LAZY_FUNCTION(libcairo, cairo_stroke);
KEST_LAZY_FUNCTION(libcairo, cairo_surface_destroy);
KEST_LAZY_FUNCTION(libcairo, cairo_surface_finish);
KEST_LAZY_FUNCTION(libcairo, cairo_surface_status);
KEST_LAZY_FUNCTION(libcairo, cairo_text_cluster_free);
KEST_LAZY_FUNCTION(libfreetype, FT_Done_Face);
KEST_LAZY_FUNCTION(libfreetype, FT_Done_FreeType);
KEST_LAZY_FUNCTION(libfreetype, FT_Init_FreeType);
KEST_LAZY_FUNCTION(libfreetype, FT_New_Memory_Face);

// cairo and FreeType, opened before any call of theirs: a document made without
// them takes no font and saves nothing, each failing with this error.
Status openLibraries() {
  for (LazyLibrary* library : {&libcairo, &libfreetype}) {
    if (auto opened = library->Open(); !opened) return opened;
  }
  return {};
}

// One FreeType library per document, shared by its faces: cairo may keep a font
// face (and so its FT_Face) in its caches after the document is gone, and the
// library must outlive every face made from it.
struct FreeType {
  FT_Library lib = nullptr;
  FreeType() {
    if (FT_Init_FreeType(&lib) != 0) lib = nullptr;
  }
  ~FreeType() {
    if (lib) FT_Done_FreeType(lib);
  }
  FreeType(const FreeType&) = delete;
  FreeType& operator=(const FreeType&) = delete;
};

// What a cairo font face needs kept alive: the face, its bytes and the library.
// cairo destroys it (through the face's user data) when it releases the font face.
struct FaceOwner {
  std::shared_ptr<FreeType> freetype;
  std::string bytes;
  FT_Face face = nullptr;
  ~FaceOwner() {
    if (face) FT_Done_Face(face);
  }
};

const cairo_user_data_key_t kFaceOwnerKey{};

void destroyFaceOwner(void* p) { delete static_cast<FaceOwner*>(p); }

Error cairoError(std::string_view what, cairo_status_t st) {
  return Error(fmt::format("{}: {}", what, cairo_status_to_string(st)));
}

// Where the PDF bytes go while cairo writes them: the temporary file, and the
// first write error with its errno.
// Where cairo's stream goes: the file being written, and the first error it gave.
struct Sink {
  kestfs::PendingFile* file = nullptr;
  Status status;
};

cairo_status_t writeToSink(void* closure, const unsigned char* data, unsigned int length) {
  auto* sink = static_cast<Sink*>(closure);
  if (!sink->status) return CAIRO_STATUS_WRITE_ERROR;
  sink->status = sink->file->Write(std::string_view(reinterpret_cast<const char*>(data), length));
  return sink->status ? CAIRO_STATUS_SUCCESS : CAIRO_STATUS_WRITE_ERROR;
}

void setSource(cairo_t* cr, RGB c) { cairo_set_source_rgb(cr, c.r / 255.0, c.g / 255.0, c.b / 255.0); }

struct Font {
  cairo_scaled_font_t* scaled = nullptr;
  double ascent = 0;
};
// What was drawn on a page, in order, replayed onto the PDF surface by Save. Text
// keeps its baseline and becomes glyphs only then.
struct Op {
  enum Kind : std::uint8_t { Text, Line, Rect } kind = Text;
  RGB color;
  double x = 0, y = 0;    // text: the baseline's start; line: one end; rectangle: upper left
  double x2 = 0, y2 = 0;  // line: the other end; rectangle: width and height
  double width = 0;       // line width
  const Font* font = nullptr;
  std::string text = {};
};
using Page = std::vector<Op>;

}  // namespace

struct Document::Impl {
  double width = 0, height = 0;
  std::shared_ptr<FreeType> freetype;
  cairo_font_options_t* options = nullptr;
  std::map<std::string, cairo_font_face_t*, std::less<>> faces;
  std::map<std::pair<cairo_font_face_t*, double>, Font> fonts;
  const Font* font = nullptr;  // the current one, owned by fonts
  std::vector<Page> pages;
  Status ready;  // the libraries' error when they could not be opened

  Impl(double w, double h) : width(w), height(h), ready(openLibraries()) {
    if (!ready) return;
    options = cairo_font_options_create();
    cairo_font_options_set_hint_metrics(options, CAIRO_HINT_METRICS_OFF);
    cairo_font_options_set_hint_style(options, CAIRO_HINT_STYLE_NONE);
  }
  ~Impl() {
    if (!ready) return;
    for (auto& [key, f] : fonts) cairo_scaled_font_destroy(f.scaled);
    for (auto& [name, face] : faces) cairo_font_face_destroy(face);
    cairo_font_options_destroy(options);
  }

  const Font* fontFor(cairo_font_face_t* face, double size) {
    auto key = std::make_pair(face, size);
    auto it = fonts.find(key);
    if (it != fonts.end()) return &it->second;
    cairo_matrix_t fontMatrix, ctm;
    cairo_matrix_init_scale(&fontMatrix, size, size);
    cairo_matrix_init_identity(&ctm);
    cairo_scaled_font_t* scaled = cairo_scaled_font_create(face, &fontMatrix, &ctm, options);
    if (cairo_scaled_font_status(scaled) != CAIRO_STATUS_SUCCESS) {
      cairo_scaled_font_destroy(scaled);
      return nullptr;
    }
    cairo_font_extents_t extents;
    cairo_scaled_font_extents(scaled, &extents);
    return &fonts.emplace(key, Font{scaled, extents.ascent}).first->second;
  }
};

Document::Document(double width, double height) : impl_(std::make_unique<Impl>(width, height)) {}

Document::~Document() = default;

Status Document::AddFont(std::string_view family, std::string_view bytes) {
  if (!impl_->ready) return impl_->ready;
  if (!impl_->freetype) {
    auto ft = std::make_shared<FreeType>();
    if (!ft->lib) return Fail("initialising FreeType failed");
    impl_->freetype = std::move(ft);
  }
  auto owner = std::make_unique<FaceOwner>();
  owner->freetype = impl_->freetype;
  owner->bytes.assign(bytes);
  FT_Error ferr = FT_New_Memory_Face(impl_->freetype->lib, reinterpret_cast<const FT_Byte*>(owner->bytes.data()),
                                     static_cast<FT_Long>(owner->bytes.size()), 0, &owner->face);
  if (ferr != 0) {
    owner->face = nullptr;
    return Fail(fmt::format("not a usable font (FreeType error {:#04x})", ferr));
  }
  cairo_font_face_t* face = cairo_ft_font_face_create_for_ft_face(owner->face, 0);
  if (cairo_font_face_status(face) != CAIRO_STATUS_SUCCESS) {
    auto st = cairo_font_face_status(face);
    cairo_font_face_destroy(face);
    return Fail(cairoError("creating font face", st));
  }
  cairo_status_t st = cairo_font_face_set_user_data(face, &kFaceOwnerKey, owner.get(), destroyFaceOwner);
  if (st != CAIRO_STATUS_SUCCESS) {
    cairo_font_face_destroy(face);
    return Fail(cairoError("creating font face", st));
  }
  owner.release();  // cairo owns it now
  auto [it, inserted] = impl_->faces.try_emplace(std::string(family), face);
  if (!inserted) {
    cairo_font_face_destroy(it->second);
    it->second = face;
  }
  return {};
}

void Document::SetFont(std::string_view family, double size) {
  auto it = impl_->faces.find(family);
  if (it == impl_->faces.end() || !(size > 0)) return;
  if (const Font* f = impl_->fontFor(it->second, size)) impl_->font = f;
}

void Document::AddPage() {
  impl_->pages.emplace_back();
  current_ = static_cast<int>(impl_->pages.size()) - 1;
}

int Document::PageCount() const { return static_cast<int>(impl_->pages.size()); }

void Document::SetPage(int n) {
  if (n >= 1 && n <= PageCount()) current_ = n - 1;
}

void Document::Text(double x, double y, std::string_view text) {
  if (current_ < 0 || !impl_->font || text.empty()) return;
  Op& op =
      impl_->pages[current_].emplace_back(Op{.kind = Op::Text, .color = text_, .x = x, .y = y + impl_->font->ascent});
  op.font = impl_->font;
  op.text = ValidUTF8(text) ? std::string(text) : ToValidUTF8(text);
}

double Document::TextWidth(std::string_view text) const {
  if (!impl_->font || text.empty()) return 0;
  std::string valid;
  if (!ValidUTF8(text)) {
    valid = ToValidUTF8(text);
    text = valid;
  }
  cairo_scaled_font_t* font = impl_->font->scaled;
  cairo_glyph_t* glyphs = nullptr;
  int glyphCount = 0;
  double width = 0;
  if (cairo_scaled_font_text_to_glyphs(font, 0, 0, text.data(), static_cast<int>(text.size()), &glyphs, &glyphCount,
                                       nullptr, nullptr, nullptr) == CAIRO_STATUS_SUCCESS) {
    cairo_text_extents_t extents;
    cairo_scaled_font_glyph_extents(font, glyphs, glyphCount, &extents);
    width = extents.x_advance;
  }
  cairo_glyph_free(glyphs);
  return width;
}

double Document::Ascent() const { return impl_->font ? impl_->font->ascent : 0; }

void Document::Line(double x1, double y1, double x2, double y2) {
  if (current_ < 0) return;
  impl_->pages[current_].emplace_back(
      Op{.kind = Op::Line, .color = stroke_, .x = x1, .y = y1, .x2 = x2, .y2 = y2, .width = lineWidth_});
}

void Document::FillRect(double x, double y, double w, double h) {
  if (current_ < 0) return;
  impl_->pages[current_].emplace_back(Op{.kind = Op::Rect, .color = fill_, .x = x, .y = y, .x2 = w, .y2 = h});
}

namespace {

void draw(cairo_t* cr, const Op& op) {
  setSource(cr, op.color);
  switch (op.kind) {
    case Op::Text: {
      cairo_scaled_font_t* font = op.font->scaled;
      cairo_glyph_t* glyphs = nullptr;
      int glyphCount = 0;
      cairo_text_cluster_t* clusters = nullptr;
      int clusterCount = 0;
      cairo_text_cluster_flags_t flags{};
      if (cairo_scaled_font_text_to_glyphs(font, op.x, op.y, op.text.data(), static_cast<int>(op.text.size()), &glyphs,
                                           &glyphCount, &clusters, &clusterCount, &flags) == CAIRO_STATUS_SUCCESS) {
        cairo_set_scaled_font(cr, font);
        // Glyphs with their clusters, so the PDF maps them back to this text.
        cairo_show_text_glyphs(cr, op.text.data(), static_cast<int>(op.text.size()), glyphs, glyphCount, clusters,
                               clusterCount, flags);
      }
      cairo_glyph_free(glyphs);
      cairo_text_cluster_free(clusters);
      break;
    }
    case Op::Line:
      cairo_set_line_width(cr, op.width);
      cairo_move_to(cr, op.x, op.y);
      cairo_line_to(cr, op.x2, op.y2);
      cairo_stroke(cr);
      break;
    case Op::Rect:
      cairo_rectangle(cr, op.x, op.y, op.x2, op.y2);
      cairo_fill(cr);
      break;
  }
}

}  // namespace

Status Document::Save(const std::string& path) const {
  // A document the user asked for: the umask decides its mode, as for any new file.
  // Errors name the hidden temporary ".<name>.tmp-<n>" beside it.
  kestfs::ReplaceOptions options;
  const std::string tmpPrefix = "." + BaseName(path) + ".tmp-";
  options.tmpPrefix = tmpPrefix;
  options.newMode = 0666;
  options.umask = true;
  options.errorsNameTemp = true;
  if (!impl_->ready) return impl_->ready;
  auto file = kestfs::PendingFile::Create(path, options);
  if (!file) return Fail(file.error());
  Sink sink;
  sink.file = &*file;

  cairo_surface_t* surface = cairo_pdf_surface_create_for_stream(writeToSink, &sink, impl_->width, impl_->height);
  cairo_t* cr = cairo_create(surface);
  cairo_set_font_options(cr, impl_->options);
  for (const auto& page : impl_->pages) {
    for (const Op& op : page) draw(cr, op);
    cairo_show_page(cr);
  }
  cairo_status_t drawStatus = cairo_status(cr);
  cairo_destroy(cr);
  cairo_surface_finish(surface);
  cairo_status_t st = cairo_surface_status(surface);
  cairo_surface_destroy(surface);

  if (!sink.status) return sink.status;
  if (drawStatus != CAIRO_STATUS_SUCCESS) return Fail(cairoError("writing PDF", drawStatus));
  if (st != CAIRO_STATUS_SUCCESS) return Fail(cairoError("writing PDF", st));
  return file->Commit();
}

}  // namespace kest::pdf

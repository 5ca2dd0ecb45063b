// A small PDF writer over cairo: pages of one size drawn with fonts registered from
// bytes in memory, plain text, straight lines and filled rectangles, in points with
// the origin at the top left of the page.
//
// Every page is kept as the list of what was drawn on it until Save, so a caller can
// go back to an earlier page once the page count is known (page footers "n / N")
// and draw on it again; Save replays the pages in order onto one cairo PDF surface.
// (Pages kept as cairo recording surfaces would allow the same, but the PDF backend
// writes each replayed recording as a form object of its own, about 400 bytes a
// page, a third more for a text-only document.) Hinting and hint metrics are off
// for every font, so an advance is never rounded to a whole unit and measured
// widths match what the PDF shows.
//
// Drawing calls report nothing; what cairo refuses while Save replays the pages
// fails the save. The document is used from one thread. Where cairo or FreeType
// is missing, AddFont and Save fail naming the library ("cannot load
// libcairo.so.2: …") and the other calls draw nothing.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"

namespace kest::pdf {

struct RGB {
  std::uint8_t r = 0, g = 0, b = 0;
};

// A4 in points.
inline constexpr double kA4Width = 595.28;
inline constexpr double kA4Height = 841.89;

class Document {
 public:
  // An empty document whose pages will be width by height points. The current
  // colours are black, the line width 1, and there is no font and no page yet.
  Document(double width, double height);
  ~Document();
  Document(const Document&) = delete;
  Document& operator=(const Document&) = delete;

  // Registers a TrueType or OpenType font under a family name (a later font of the
  // same name replaces the earlier one for later SetFont calls). The bytes must stay
  // valid while the document lives; fonts carried in the program are static.
  Status AddFont(std::string_view family, std::string_view bytes);

  // Chooses the font for Text, TextWidth and Ascent. An unknown family leaves the
  // current font as it is.
  void SetFont(std::string_view family, double size);
  void SetTextColor(RGB c) { text_ = c; }
  void SetFillColor(RGB c) { fill_ = c; }
  void SetStrokeColor(RGB c) { stroke_ = c; }
  void SetLineWidth(double w) { lineWidth_ = w; }

  // Appends a page and makes it the current one.
  void AddPage();
  int PageCount() const;
  // Makes page n (counting from 1) current again; other values are ignored.
  void SetPage(int n);
  int CurrentPage() const { return current_ + 1; }

  // Draws text on one line with its top at y, so its baseline is y plus the font's
  // ascent. Bytes that are not UTF-8 are drawn as U+FFFD. Without a page or a font
  // nothing is drawn.
  void Text(double x, double y, std::string_view text);
  // The advance width of text in the current font (0 without a font).
  double TextWidth(std::string_view text) const;
  // The current font's ascent above the baseline (0 without a font).
  double Ascent() const;
  void Line(double x1, double y1, double x2, double y2);
  // A rectangle filled with the fill colour; (x, y) is its upper left corner.
  void FillRect(double x, double y, double w, double h);

  // Writes the document to path. The bytes go to a new file beside path, which is
  // renamed over path once complete and removed on any failure, so path is either
  // the whole new PDF or as it was. The file is created with mode 0666 less the
  // umask: a PDF is a document for people, not program state. A write error keeps
  // its cause ("write /out/.a.pdf.tmp-…: no space left on device").
  Status Save(const std::string& path) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  RGB text_{}, fill_{}, stroke_{};
  double lineWidth_ = 1;
  int current_ = -1;
};

}  // namespace kest::pdf

// Learning PDF benchmark: a combined PDF of about 1,000 pages made the way
// `kest export-learning --all` makes it (Markdown parsed by cmark-gfm, pages kept
// until the end and replayed for the "n / N" footers, written through a temporary
// file), against the same lines drawn straight onto a cairo PDF surface in the
// same run (the page count found by a first layout pass, no replay). Each side runs
// three times and its best time counts. Prints both times and sizes and their
// ratios; asserts nothing.
//
//   pdf_bench [--docs N] [--paragraphs-per-doc P] [--keep]
#include <cairo-ft.h>
#include <cairo-pdf.h>
#include <cairo.h>
#include <ft2build.h>
#include FT_FREETYPE_H
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "learning/learning_pdf.h"
#include "pdf/fonts.h"

namespace {

using Clock = std::chrono::steady_clock;

double msSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Every document: a title, then paragraphs that fit on one line each, with a
// code block of eight lines after every tenth paragraph.
struct Doc {
  std::string topic;
  std::vector<std::string> paragraphs;
  std::vector<std::string> code;
};

std::vector<Doc> makeDocs(int docs, int paragraphs) {
  static const char* kWords[] = {"retry",  "budget", "cache",  "index",   "lock",    "token",  "stream",
                                 "parser", "ledger", "schema", "handler", "timeout", "buffer", "client"};
  std::uint64_t s = 0x6b657374;
  auto next = [&s] {
    s ^= s << 13;
    s ^= s >> 7;
    s ^= s << 17;
    return s;
  };
  std::vector<Doc> out;
  for (int d = 0; d < docs; ++d) {
    Doc doc;
    doc.topic = "Learning " + std::to_string(d + 1) + " about " + kWords[next() % 14];
    for (int p = 0; p < paragraphs; ++p) {
      std::string text;
      while (text.size() < 60) {
        if (!text.empty()) text += ' ';
        text += kWords[next() % 14];
      }
      doc.paragraphs.push_back(text);
    }
    for (int c = 0; c < 8; ++c) doc.code.push_back("    call_" + std::string(kWords[next() % 14]) + "(x, y);  // step");
    out.push_back(std::move(doc));
  }
  return out;
}

std::string markdown(const Doc& doc) {
  std::string body;
  for (std::size_t p = 0; p < doc.paragraphs.size(); ++p) {
    body += doc.paragraphs[p] + "\n\n";
    if (p % 10 == 9) {
      body += "```\n";
      for (const auto& line : doc.code) body += line + "\n";
      body += "```\n\n";
    }
  }
  return body;
}

// The reference: the same lines at the same places, straight onto a PDF surface.
class Direct {
 public:
  Direct() {
    FT_Init_FreeType(&ft_);
    regular_ = face(kest::pdf::InterRegularFont());
    bold_ = face(kest::pdf::InterBoldFont());
    mono_ = face(kest::pdf::JetBrainsMonoRegularFont());
  }
  ~Direct() {
    cairo_font_face_destroy(regular_);
    cairo_font_face_destroy(bold_);
    cairo_font_face_destroy(mono_);
  }

  // Lays the documents out; draws only when cr is set. Gives the page count.
  int layout(const std::vector<Doc>& docs, cairo_t* cr, int total) {
    cr_ = cr;
    pages_ = 0;
    total_ = total;
    newPage(false);  // contents page
    use(bold_, 26);
    text(56, y_, "Table of Contents");
    y_ += 42;
    use(regular_, 11.5);
    for (std::size_t i = 0; i < docs.size(); ++i) {
      if (y_ + 17 > 781.89) newPage(true);
      text(56, y_, std::to_string(i + 1) + ". " + docs[i].topic + " ........ " + std::to_string(i + 2));
      y_ += 20;
    }
    for (const Doc& doc : docs) {
      newPage(true);
      use(bold_, 26);
      text(56, y_, doc.topic);
      y_ += 48;
      for (std::size_t p = 0; p < doc.paragraphs.size(); ++p) {
        if (y_ + 34 > 781.89) newPage(true);
        use(regular_, 11.5);
        text(56, y_, doc.paragraphs[p]);
        y_ += 25;
        if (p % 10 == 9) {
          double h = static_cast<double>(doc.code.size()) * 14.5 + 10;
          y_ += 4;
          if (y_ + h > 781.89) newPage(true);
          if (cr_) {
            cairo_set_source_rgb(cr_, 245 / 255.0, 245 / 255.0, 245 / 255.0);
            cairo_rectangle(cr_, 56, y_, 483.28, h);
            cairo_fill(cr_);
          }
          use(mono_, 9.5);
          y_ += 5;
          for (const auto& line : doc.code) {
            text(62, y_, line);
            y_ += 14.5;
          }
          y_ += 13;
        }
      }
    }
    finishPage();
    return pages_;
  }

 private:
  cairo_font_face_t* face(std::string_view bytes) {
    FT_Face f;
    FT_New_Memory_Face(ft_, reinterpret_cast<const FT_Byte*>(bytes.data()), static_cast<FT_Long>(bytes.size()), 0, &f);
    return cairo_ft_font_face_create_for_ft_face(f, 0);
  }
  void use(cairo_font_face_t* face, double size) {
    if (!cr_) return;
    cairo_set_font_face(cr_, face);
    cairo_set_font_size(cr_, size);
  }
  void text(double x, double y, const std::string& s) {
    if (!cr_) return;
    cairo_font_extents_t fe;
    cairo_font_extents(cr_, &fe);
    cairo_set_source_rgb(cr_, 30 / 255.0, 30 / 255.0, 30 / 255.0);
    cairo_move_to(cr_, x, y + fe.ascent);
    cairo_show_text(cr_, s.c_str());
  }
  void finishPage() {
    if (pages_ == 0 || !cr_) return;
    use(regular_, 9);
    std::string footer = std::to_string(pages_) + " / " + std::to_string(total_);
    cairo_text_extents_t te;
    cairo_text_extents(cr_, footer.c_str(), &te);
    text((595.28 - te.x_advance) / 2, 795.89, footer);
    cairo_show_page(cr_);
  }
  void newPage(bool finishPrevious) {
    if (finishPrevious) finishPage();
    ++pages_;
    y_ = 60;
  }

  FT_Library ft_ = nullptr;
  cairo_font_face_t *regular_, *bold_, *mono_;
  cairo_t* cr_ = nullptr;
  double y_ = 0;
  int pages_ = 0, total_ = 0;
};

std::uintmax_t fileSize(const std::string& path) { return std::filesystem::file_size(path); }

}  // namespace

int main(int argc, char** argv) {
  int docs = 40, paragraphs = 440;
  bool keep = false;
  for (int i = 1; i < argc; ++i) {
    if (!std::strcmp(argv[i], "--docs") && i + 1 < argc)
      docs = std::atoi(argv[++i]);
    else if (!std::strcmp(argv[i], "--paragraphs-per-doc") && i + 1 < argc)
      paragraphs = std::atoi(argv[++i]);
    else if (!std::strcmp(argv[i], "--keep"))
      keep = true;
  }
  const std::string dir = std::filesystem::temp_directory_path() / ("kest-pdf-bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);

  std::vector<Doc> generated = makeDocs(docs, paragraphs);
  std::vector<kest::learning::LearningDoc> learnings;
  for (std::size_t i = 0; i < generated.size(); ++i) {
    kest::learning::LearningDoc d;
    d.slug = "learning-" + std::to_string(i);
    d.fileName = d.slug + ".md";
    d.topic = generated[i].topic;
    d.body = markdown(generated[i]);
    learnings.push_back(std::move(d));
  }

  const std::string direct = dir + "/direct.pdf";
  const std::string ours = dir + "/kest-learnings.pdf";
  double directMs = 1e300, oursMs = 1e300;
  int refPages = 0;
  for (int round = 0; round < 3; ++round) {
    // Reference: straight onto a PDF surface (one pass to count pages, one to draw).
    auto start = Clock::now();
    Direct ref;
    refPages = ref.layout(generated, nullptr, 0);
    cairo_surface_t* surface = cairo_pdf_surface_create(direct.c_str(), 595.28, 841.89);
    cairo_t* cr = cairo_create(surface);
    ref.layout(generated, cr, refPages);
    cairo_destroy(cr);
    cairo_surface_finish(surface);
    cairo_surface_destroy(surface);
    directMs = std::min(directMs, msSince(start));

    start = Clock::now();
    auto st = kest::learning::exportCombinedPDF(learnings, ours);
    oursMs = std::min(oursMs, msSince(start));
    if (!st) {
      std::fprintf(stderr, "export failed: %s\n", st.error().message().c_str());
      return 1;
    }
  }

  const double directSize = static_cast<double>(fileSize(direct));
  const double oursSize = static_cast<double>(fileSize(ours));
  std::printf("documents %d, paragraphs each %d, reference pages %d\n", docs, paragraphs, refPages);
  std::printf("direct cairo PDF:   %8.1f ms  %10.0f bytes\n", directMs, directSize);
  std::printf("exportCombinedPDF:  %8.1f ms  %10.0f bytes\n", oursMs, oursSize);
  std::printf("ratio time %.2fx (target <= 2), size %.2fx (target <= 1.2)\n", oursMs / directMs, oursSize / directSize);
  if (keep) {
    std::printf("kept %s\n", dir.c_str());
  } else {
    std::filesystem::remove_all(dir);
  }
  return 0;
}

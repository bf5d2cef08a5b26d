// PDFs made with cairo's PDF surface, and qpdf's encrypted copies of them.
#pragma once

#include <cairo-pdf.h>
#include <cairo.h>
#include <filesystem>
#include <fstream>
#include <unistd.h>
#include <string>
#include <utility>
#include <vector>

#include "common/process.h"

namespace zuvo::attachments::testing {

// One page: lines of text, or (when `image`) a picture and no text; no lines and no image is an empty page.
struct PdfPage {
    std::vector<std::string> lines;
    bool image = false;
};

inline cairo_status_t append_to_string(void* closure, const unsigned char* data, unsigned int length)
{
    static_cast<std::string*>(closure)->append(reinterpret_cast<const char*>(data), length);
    return CAIRO_STATUS_SUCCESS;
}

inline std::string cairo_pdf(const std::vector<PdfPage>& pages)
{
    std::string out;
    cairo_surface_t* surface = cairo_pdf_surface_create_for_stream(append_to_string, &out, 595, 842);
    cairo_t* cr = cairo_create(surface);
    for (const auto& page : pages) {
        if (page.image) {
            cairo_surface_t* picture = cairo_image_surface_create(CAIRO_FORMAT_RGB24, 64, 64);
            cairo_t* pc = cairo_create(picture);
            cairo_set_source_rgb(pc, 0.2, 0.5, 0.8);
            cairo_paint(pc);
            cairo_destroy(pc);
            cairo_set_source_surface(cr, picture, 100, 100);
            cairo_paint(cr);
            cairo_surface_destroy(picture);
        }
        cairo_select_font_face(cr, "DejaVu Sans", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_NORMAL);
        cairo_set_font_size(cr, 14);
        cairo_set_source_rgb(cr, 0, 0, 0);
        double y = 80;
        for (const auto& line : page.lines) {
            cairo_move_to(cr, 72, y);
            cairo_show_text(cr, line.c_str());
            y += 24;
        }
        cairo_show_page(cr);
    }
    cairo_destroy(cr);
    cairo_surface_finish(surface);
    cairo_surface_destroy(surface);
    return out;
}

// Runs qpdf over `pdf` written to a file: `before` ahead of the input, `after` between the input and
// the output (written only when `out` is set). Gives qpdf's exit code and the output's bytes.
inline std::pair<int, std::string> run_qpdf(const std::string& pdf, std::vector<std::string> before, bool out = false)
{
    static int serial = 0;
    auto dir = std::filesystem::temp_directory_path();
    auto tag = std::to_string(::getpid()) + "-" + std::to_string(++serial);
    auto in = dir / ("zuvo-qpdf-in-" + tag + ".pdf");
    auto made = dir / ("zuvo-qpdf-out-" + tag + ".pdf");
    std::ofstream(in, std::ios::binary) << pdf;
    before.push_back(in.string());
    if (out)
        before.push_back(made.string());
    auto ran = process::run(process::Command("qpdf", before));
    std::ifstream read(made, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(read)), {});
    std::filesystem::remove(in);
    std::filesystem::remove(made);
    return {ran.ok() ? ran->exit_code : -1, bytes};
}

// qpdf --encrypt with a user password (may be empty: owner password only), AES-256, and any
// restrictions (such as "--extract=n").
inline std::string encrypted(const std::string& pdf, const std::string& user, const std::string& owner,
                             std::vector<std::string> restrictions = {})
{
    std::vector<std::string> args {"--encrypt", user, owner, "256"};
    args.insert(args.end(), restrictions.begin(), restrictions.end());
    args.push_back("--");
    auto [code, bytes] = run_qpdf(pdf, args, true);
    return code == 0 ? bytes : std::string();
}

// qpdf --requires-password: 0 when a password is needed to open it, 3 when it is encrypted but opens
// without one, 2 when it is not encrypted.
inline int requires_password(const std::string& pdf) { return run_qpdf(pdf, {"--requires-password"}).first; }

} // namespace zuvo::attachments::testing

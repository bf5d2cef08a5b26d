// PDFs made with cairo's PDF surface, and qpdf's encrypted copies of them.
#pragma once

#include <cairo-pdf.h>
#include <cairo.h>
#include <filesystem>
#include <fstream>
#include <unistd.h>
#include <string>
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

// qpdf --encrypt with a user password (may be empty: owner password only), AES-256.
inline std::string encrypted(const std::string& pdf, const std::string& user, const std::string& owner)
{
    auto dir = std::filesystem::temp_directory_path();
    auto tag = std::to_string(::getpid()) + "-" + user + owner;
    auto in = dir / ("zuvo-plain-" + tag + ".pdf");
    auto out = dir / ("zuvo-locked-" + tag + ".pdf");
    std::ofstream(in, std::ios::binary) << pdf;
    auto ran = process::run(process::Command("qpdf", {"--encrypt", user, owner, "256", "--", in.string(), out.string()}));
    std::ifstream read(out, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(read)), {});
    std::filesystem::remove(in);
    std::filesystem::remove(out);
    return ran.ok() && ran->success() ? bytes : std::string();
}

} // namespace zuvo::attachments::testing

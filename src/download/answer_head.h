// The head of a download's answer (status line and headers) and what the downloader makes of it.
// Pure functions over bytes; any thread.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "download/content_range.h"

namespace zuvo::download {

// Built line by line as the answer arrives; each status line (interim answers and redirect hops
// send theirs too) starts it afresh.
struct AnswerHead {
    long status = 0;
    std::map<std::string, std::string> headers; // names in lower case, values without surrounding blanks

    // Takes one line without its line end. True when the line is the blank line that ends the head of
    // the answer whose body follows: not an interim 1xx, not a 3xx with a Location (the downloader
    // follows every redirect).
    bool take_line(std::string_view line);

    const std::string* header(const std::string& lower_case_name) const;
    // The value when it is visible ASCII and a number (parse_u64); nothing otherwise.
    std::optional<std::uint64_t> content_length() const;
    // parse_content_range of a visible-ASCII value; nothing when absent or not visible ASCII.
    std::optional<ContentRange> content_range() const;
};

// What the status of a complete head asks for, given the bytes already in the partial file.
struct StatusRule {
    enum class Action {
        Body,      // read the body into the partial file from `offset`
        Confirmed, // a 416 that confirms the partial file as the whole file
        Discard,   // remove the partial file, then retry with `retry_text`
        Retry,     // retry with `retry_text`; the partial file stays as it is
        Fail,      // the status is final (HttpStatus)
    };
    Action action = Action::Fail;
    std::uint64_t offset = 0;           // Body: 0 after a 200, else the partial file's size
    std::optional<std::uint64_t> total; // Body: the whole file's size when the head tells it
    bool range_ignored = false;         // Body: a 200 answered a range request
    std::string retry_text;
};

StatusRule status_rule(const AnswerHead&, std::uint64_t offset);

} // namespace zuvo::download

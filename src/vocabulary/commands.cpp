// Word-list commands. Each load-change-save holds words_lock(); word files are read before it is taken.
#include "vocabulary/commands.h"

#include "desktop/app.h"
#include "desktop/store.h"
#include "vocabulary/word_file.h"
#include "vocabulary/words.h"

namespace zuvo::vocabulary {

using desktop::CommandContext;
using desktop::Outcome;
using desktop::Runs;

namespace {

// The app must already manage a Stores when a command runs; the pointer is used without a check.
desktop::Stores& stores(CommandContext& ctx) { return *ctx.app.state<desktop::Stores>(); }

// Answers with the normalized list that was saved, not with what the caller sent, so a page can
// show the stored form straight away. If the save failed, only its error text goes back.
Outcome answer(const Result<void>& saved, const Words& words)
{
    if (!saved.ok())
        return Outcome::failure(saved.error_text());
    return Outcome::success(OrderedJson(words));
}

Outcome get_vocabulary(CommandContext& ctx)
{
    std::lock_guard lock(words_lock());
    return Outcome::success(OrderedJson(load_words(stores(ctx))));
}

Outcome set_vocabulary(CommandContext& ctx)
{
    // A missing or ill-typed argument ends the command here with its own message, before the lock
    // is taken or the store is touched.
    ZUVO_ARG(words, desktop::arg_strings(ctx.call, "words"));
    std::lock_guard lock(words_lock());
    auto normalized = normalize_words(std::move(words));
    return answer(save_words(stores(ctx), normalized), normalized);
}

Outcome add_vocabulary(CommandContext& ctx)
{
    ZUVO_ARG(word, desktop::arg_string(ctx.call, "word"));
    std::lock_guard lock(words_lock());
    auto words = load_words(stores(ctx));
    // Appended last, because normalizing keeps the first of several words that differ only in
    // case: adding "zED" to a list with "Zed" leaves "Zed".
    words.push_back(std::move(word));
    auto normalized = normalize_words(std::move(words));
    return answer(save_words(stores(ctx), normalized), normalized);
}

Outcome vocabulary_import(CommandContext& ctx)
{
    ZUVO_ARG(path, desktop::arg_string(ctx.call, "path"));
    auto text = read_word_file(path);
    if (!text.ok())
        return Outcome::failure(text.error_text());
    Words file_words;
    std::size_t position = 0;
    // Each call moves `position` on, until no word is left in the text.
    while (auto word = next_word_line(*text, position))
        file_words.push_back(std::move(*word));
    std::lock_guard lock(words_lock());
    auto words = load_words(stores(ctx));
    // Copied, not moved, as words_left_out still needs the file's words. They go behind the stored
    // ones, so at the cap it is the file's words that are cut.
    words.insert(words.end(), file_words.begin(), file_words.end());
    auto normalized = normalize_words(std::move(words));
    auto saved = save_words(stores(ctx), normalized);
    if (!saved.ok())
        return Outcome::failure(saved.error_text());
    // The list alone cannot say whether a full list left words of the file out.
    OrderedJson out = OrderedJson::object();
    out["words"] = OrderedJson(normalized);
    out["not_imported"] = words_left_out(normalized, file_words);
    return Outcome::success(std::move(out));
}

Outcome vocabulary_export(CommandContext& ctx)
{
    ZUVO_ARG(path, desktop::arg_string(ctx.call, "path"));
    Words words;
    {
        // Held only while loading; the file is written from the copy, without keeping other
        // commands waiting.
        std::lock_guard lock(words_lock());
        words = load_words(stores(ctx));
    }
    std::string text;
    for (auto& word : words) {
        text += word;
        // Also after the last word; an empty list therefore gives an empty text.
        text += '\n';
    }
    auto written = write_word_file(path, text);
    if (!written.ok())
        return Outcome::failure(written.error_text());
    return Outcome::success();
}

} // namespace

std::vector<desktop::CommandSpec> commands()
{
    // The argument names declared here must be the ones the handlers read. The two commands that
    // work on a file of the user's run as Runs::Task.
    return {
        {"get_vocabulary", Runs::Main, get_vocabulary},
        {"set_vocabulary", Runs::Main, {{"words", desktop::ArgKind::Texts}}, set_vocabulary},
        {"add_vocabulary", Runs::Main, {{"word", desktop::ArgKind::Text}}, add_vocabulary},
        {"vocabulary_import", Runs::Task, {{"path", desktop::ArgKind::Text}}, vocabulary_import},
        {"vocabulary_export", Runs::Task, {{"path", desktop::ArgKind::Text}}, vocabulary_export},
    };
}

} // namespace zuvo::vocabulary

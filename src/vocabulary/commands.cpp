// The word-list commands over the normaliser, vocabulary.json and word files.
#include "vocabulary/commands.h"

#include <exception>

#include "common/json.h"
#include "desktop/app.h"
#include "desktop/store.h"
#include "vocabulary/word_file.h"

namespace zuvo::vocabulary {

using desktop::CommandContext;
using desktop::Outcome;
using desktop::Runs;

namespace {

Outcome answer(const Result<Words>& words) { return words.ok() ? Outcome::success(OrderedJson(*words)) : Outcome::failure(words.error_text()); }

} // namespace

Result<Words> set_vocabulary(desktop::App& app, Words words)
{
    return change_words(app, Load::Skip, [&](Words) { return std::move(words); });
}

Result<Words> add_vocabulary(desktop::App& app, std::string word)
{
    return change_words(app, Load::Stored, [&](Words stored) {
        stored.push_back(std::move(word));
        return stored;
    });
}

Result<Words> vocabulary_import(desktop::App& app, const std::filesystem::path& path)
{
    // The file is read before the word-list lock is taken.
    Result<std::string> text = Error(k_file_unreadable);
    try {
        text = read_word_file(path);
    } catch (const std::exception&) {
        return Error(k_file_unreadable);
    }
    ZUVO_TRY(text);
    Words from_file = word_lines(*text);
    return change_words(app, Load::Stored, [&](Words stored) {
        stored.insert(stored.end(), std::make_move_iterator(from_file.begin()), std::make_move_iterator(from_file.end()));
        return stored;
    });
}

Result<void> vocabulary_export(desktop::App& app, const std::filesystem::path& path)
{
    std::string text = word_file_text(load_words(*app.state<desktop::Stores>()));
    try {
        return write_word_file(path, text);
    } catch (const std::exception&) {
        return Error(k_file_unsaved);
    }
}

std::vector<desktop::CommandSpec> commands()
{
    return {
        {"set_vocabulary", Runs::Main, [](CommandContext& ctx) {
            ZUVO_ARG(words, desktop::arg_strings(ctx.call, "words"));
            return answer(set_vocabulary(ctx.app, std::move(words)));
        }},
        {"add_vocabulary", Runs::Main, [](CommandContext& ctx) {
            ZUVO_ARG(word, desktop::arg_string(ctx.call, "word"));
            return answer(add_vocabulary(ctx.app, std::move(word)));
        }},
        {"vocabulary_import", Runs::Task, [](CommandContext& ctx) {
            ZUVO_ARG(path, desktop::arg_string(ctx.call, "path"));
            return answer(vocabulary_import(ctx.app, path));
        }},
        {"vocabulary_export", Runs::Task, [](CommandContext& ctx) {
            ZUVO_ARG(path, desktop::arg_string(ctx.call, "path"));
            return Outcome::from(vocabulary_export(ctx.app, path));
        }},
    };
}

} // namespace zuvo::vocabulary

/*
 * Feeds made-up file identities and times to ProgramWatch and compares the actions it answers
 * with, without real files or waiting. A watch remembers what it saw between calls, so the order
 * of the checks within a test matters and later calls go on from earlier ones. After a hand-over,
 * the tests of failed ones report the failure themselves, as the listener would.
 */
#include "listener/program_watch.h"

#include <gtest/gtest.h>

#include <vector>

using namespace zuvo::listener;
using namespace std::chrono_literals;
using Action = ProgramWatch::Action;

namespace {

// The state each watch starts from; as long as it is seen, there is nothing to do.
const ProgramFiles k_a {FileId {1, 10}, FileId {1, 11}};
const ProgramFiles k_b {FileId {1, 20}, FileId {1, 21}};
const ProgramFiles k_half {FileId {1, 20}, FileId {1, 11}}; // the program renamed, the listener program not yet
const ProgramFiles k_gone {std::nullopt, std::nullopt};
const ProgramWatch::TimePoint k_t0 {};

// The actions of one check a second, from k_t0 on.
std::vector<Action> checks(ProgramWatch& watch, const std::vector<ProgramFiles>& seen, ProgramWatch::TimePoint from = k_t0)
{
    std::vector<Action> out;
    // The index is the second of the check: the third entry is seen at from + 2 s.
    for (std::size_t i = 0; i < seen.size(); ++i)
        out.push_back(watch.check(seen[i], from + std::chrono::seconds(i)));
    return out;
}

} // namespace

TEST(ProgramWatch, a_program_file_gone_for_two_checks_ends_the_listener_and_one_gone_for_one_does_not)
{
    ProgramWatch renamed(k_a);
    // An upgrade's rename between two files: gone for one check, then new files, taken up once they stay.
    EXPECT_EQ(checks(renamed, {k_a, k_gone, k_b, k_b}), (std::vector {Action::None, Action::None, Action::None, Action::HandOver}));
    ProgramWatch removed(k_a);
    // Seeing k_a again clears the first absence, so it does not add up with the later one. Only
    // two absences in a row give End.
    EXPECT_EQ(checks(removed, {k_a, k_gone, k_a, k_gone, k_gone}),
              (std::vector {Action::None, Action::None, Action::None, Action::None, Action::End}));
}

TEST(ProgramWatch, new_files_are_taken_up_once_both_stayed_the_same_for_a_check)
{
    ProgramWatch watch(k_a);
    // k_b differs from the k_half seen just before, so the wait starts again and the hand-over
    // comes at the third check.
    EXPECT_EQ(checks(watch, {k_half, k_b, k_b}), (std::vector {Action::None, Action::None, Action::HandOver}));
}

TEST(ProgramWatch, a_failed_new_program_is_not_started_again)
{
    ProgramWatch watch(k_a);
    EXPECT_EQ(checks(watch, {k_b, k_b}), (std::vector {Action::None, Action::HandOver}));
    watch.handover_failed(false, k_t0 + 1s);
    // No retry time is set after a failure that was not slowness, so the same files are refused
    // however long they stay.
    for (auto at : {2s, 60s, 3600s, 86400s})
        EXPECT_EQ(watch.check(k_b, k_t0 + at), Action::None) << at.count();
    // Other new files are another upgrade: tried.
    EXPECT_EQ(checks(watch, {k_half, k_half}, k_t0 + 86401s), (std::vector {Action::None, Action::HandOver}));
}

TEST(ProgramWatch, a_slow_new_program_is_tried_again_three_times_spaced_out_then_given_up)
{
    ProgramWatch watch(k_a);
    EXPECT_EQ(checks(watch, {k_b, k_b}), (std::vector {Action::None, Action::HandOver}));
    auto failed_at = k_t0 + 11s; // the hand-over waited 10 s
    std::vector<std::chrono::seconds> tried_after;
    // More rounds than there are retries, so the loop should leave through the break once an hour
    // passes without a hand-over.
    for (int attempt = 0; attempt < 10; ++attempt) {
        watch.handover_failed(true, failed_at);
        std::optional<std::chrono::seconds> next;
        // Going second by second finds the earliest retry, so one that came too soon would show as
        // well.
        for (std::chrono::seconds s = 1s; s <= 3600s && !next; ++s)
            if (watch.check(k_b, failed_at + s) == Action::HandOver)
                next = s;
        if (!next)
            break;
        tried_after.push_back(*next);
        // The delays count from the failure, not from the hand-over, which again takes 10 s to
        // fail.
        failed_at += *next + 10s;
    }
    EXPECT_EQ(tried_after, (std::vector<std::chrono::seconds> {15s, 60s, 180s}));
}

TEST(ProgramWatch, a_slow_program_counts_its_own_retries_when_another_upgrade_follows)
{
    ProgramWatch watch(k_a);
    EXPECT_EQ(checks(watch, {k_b, k_b}), (std::vector {Action::None, Action::HandOver}));
    // Sets a retry of k_b for second 26, which the hand-over to k_half at second 13 replaces.
    watch.handover_failed(true, k_t0 + 11s);
    EXPECT_EQ(checks(watch, {k_half, k_half}, k_t0 + 12s), (std::vector {Action::None, Action::HandOver}));
    watch.handover_failed(true, k_t0 + 24s);
    // The first delay of 15 s applies again, so 24 + 15 makes it due at second 39. Had the retry
    // of k_b counted here, the delay would be 60 s and the retry due at second 84.
    EXPECT_EQ(watch.check(k_half, k_t0 + 38s), Action::None);
    EXPECT_EQ(watch.check(k_half, k_t0 + 39s), Action::HandOver);
}

#include "RefusalPace.h"

#include <gtest/gtest.h>

using OrvexTOV::RefusalPace;
using namespace std::chrono_literals;

TEST(ARefusalPace, AnswersABurstAtOnceThenOneUserAtItsPaceAndOthersAtOnce)
{
    RefusalPace pace;
    const auto now = RefusalPace::Clock::now();
    for (size_t i = 0; i < RefusalPace::Burst; ++i)
        EXPECT_EQ(pace.Book(1000, now), now) << "refusal " << i;
    EXPECT_EQ(pace.Book(1000, now), now + RefusalPace::Spacing);
    EXPECT_EQ(pace.Book(1000, now), now + 2 * RefusalPace::Spacing);
    EXPECT_EQ(pace.Book(1001, now), now) << "another user does not wait for the first";

    // Waiting for its turn, the user is answered one each Spacing; after a
    // quiet spell it has its burst again.
    const auto later = now + 2 * RefusalPace::Spacing;
    EXPECT_EQ(pace.Book(1000, later), later + RefusalPace::Spacing);
    const auto quiet = later + RefusalPace::Spacing * (RefusalPace::Burst + 2);
    for (size_t i = 0; i < RefusalPace::Burst; ++i)
        EXPECT_EQ(pace.Book(1000, quiet), quiet) << "refusal " << i << " after the quiet spell";
    EXPECT_GT(pace.Book(1000, quiet), quiet);
}

TEST(ARefusalPace, AnswersUsersLongQuietAtOnceAfterForgettingThem)
{
    RefusalPace pace;
    const auto now = RefusalPace::Clock::now();
    for (uid_t uid = 1; uid <= 5000; ++uid)
        pace.Book(uid, now);
    // Long after, the first booking forgets them all (more than the users it
    // keeps); every user is then as new: its first refusal goes at once, and
    // only those booking since are remembered.
    const auto later = now + 1h;
    EXPECT_EQ(pace.Book(7, later), later);
    EXPECT_EQ(pace.Remembered(), 1u) << "a user long quiet costs nothing";
    for (uid_t uid = 1; uid <= 5000; ++uid)
        ASSERT_EQ(pace.Book(uid, later), later) << "uid " << uid;
}

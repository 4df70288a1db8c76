// The table of punching sessions and the per-peer offer rules: a repeated
// offer creates nothing, one responder per peer (a newer one replaces it),
// at most one new responder per peer every 5 s, and offeredWithin.
#include "core/wan/punch_book.h"

#include <gtest/gtest.h>

namespace qlm {
namespace {

struct Sess {
  std::string sid;
};

TEST(PunchBook, OfferRules) {
  PunchBook<Sess> book;
  const Clock::time_point t0 = Clock::now();
  auto make = [](std::string sid) { return [sid] { return std::make_shared<Sess>(Sess{sid}); }; };

  auto first = book.offer("P", "s1", t0, make("s1"));
  ASSERT_EQ(first.verdict, OfferVerdict::start);
  EXPECT_EQ(first.session->sid, "s1");
  EXPECT_FALSE(first.replaced);
  EXPECT_EQ(book.find("s1", "P"), first.session);
  EXPECT_FALSE(book.find("s1", "Q")) << "another device's view of the session";

  // The same offer again creates nothing but counts as a recent offer.
  EXPECT_EQ(book.offer("P", "s1", t0 + 10min, make("x")).verdict, OfferVerdict::repeat);
  EXPECT_TRUE(book.offeredWithin("P", 1s, t0 + 10min + 999ms));
  EXPECT_FALSE(book.offeredWithin("P", 1s, t0 + 10min + 1s));
  EXPECT_FALSE(book.offeredWithin("Q", 1h, t0));

  // Another device is not limited by P's sessions.
  EXPECT_EQ(book.offer("Q", "q1", t0 + 10min + 1s, make("q1")).verdict, OfferVerdict::start);

  // A new session from P replaces its responder, at most every 5 s.
  const auto t1 = t0 + 20min;
  auto second = book.offer("P", "s2", t1, make("s2"));
  ASSERT_EQ(second.verdict, OfferVerdict::start);
  EXPECT_EQ(second.replaced, first.session);
  EXPECT_FALSE(book.find("s1", "P"));
  EXPECT_EQ(book.offer("P", "s3", t1 + 4999ms, make("s3")).verdict, OfferVerdict::tooSoon);
  EXPECT_FALSE(book.find("s3", "P"));
  EXPECT_TRUE(book.offeredWithin("P", 1s, t1 + 5s)) << "a refused offer still shows P is trying";
  auto third = book.offer("P", "s3", t1 + 5s, make("s3"));
  EXPECT_EQ(third.verdict, OfferVerdict::start);
  EXPECT_EQ(third.replaced, second.session);
  EXPECT_EQ(book.size(), 2u);  // q1 and s3
}

TEST(PunchBook, SessionsOfThisSideAndRemoval) {
  PunchBook<Sess> book;
  auto a = std::make_shared<Sess>(Sess{"a"});
  auto other = std::make_shared<Sess>(Sess{"a"});
  EXPECT_TRUE(book.add("a", "P", a));
  EXPECT_FALSE(book.add("a", "P", other)) << "the ID is taken";
  // Both sides may start a session to each other: an offer from P does not
  // replace the one this side started.
  const auto t0 = Clock::now();
  auto r = book.offer("P", "b", t0, [] { return std::make_shared<Sess>(Sess{"b"}); });
  EXPECT_EQ(r.verdict, OfferVerdict::start);
  EXPECT_FALSE(r.replaced);
  EXPECT_EQ(book.find("a", "P"), a);

  book.remove("a", other.get());
  EXPECT_EQ(book.find("a", "P"), a) << "only the entry's own session removes it";
  book.remove("a", a.get());
  EXPECT_FALSE(book.find("a", "P"));
  // A finished responder leaves room for P's next one once 5 s have passed.
  book.remove("b", r.session.get());
  EXPECT_EQ(book.size(), 0u);
  auto next = book.offer("P", "c", t0 + 5s, [] { return std::make_shared<Sess>(Sess{"c"}); });
  EXPECT_EQ(next.verdict, OfferVerdict::start);
  EXPECT_FALSE(next.replaced);
}

}  // namespace
}  // namespace qlm

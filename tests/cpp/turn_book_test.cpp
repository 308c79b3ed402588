// The native client's one-turn model on its own: which taken events belong
// to the expected turn, and how a given-up run is discarded to its end.
#include "acp/turn_book.hpp"

#include <gtest/gtest.h>

#include <memory>

using namespace velnor::client;

namespace {

StreamEvent text(const char* t) { return StreamEvent{ev::TextDelta{t, ""}}; }

TicketPtr numbered(std::uint64_t seq) {
  auto ticket = std::make_shared<TurnTicket>("s", true);
  ticket->seq.store(seq);
  return ticket;
}

}  // namespace

TEST(TurnBook, OnlyTheExpectedTurnsUpdatesBelongToIt) {
  TurnBook book;
  // Nothing is expected yet: an update belongs to no turn.
  EXPECT_FALSE(book.belongs_to_turn(text("stray")));
  book.expect(numbered(2));
  // Before its Begin, and after another run's Begin, nothing belongs to it.
  EXPECT_FALSE(book.belongs_to_turn(text("early")));
  EXPECT_FALSE(book.belongs_to_turn(StreamEvent{ev::Begin{1}}));
  EXPECT_FALSE(book.belongs_to_turn(text("of run 1")));
  EXPECT_FALSE(book.belongs_to_turn(StreamEvent{ev::Begin{2}}));
  EXPECT_TRUE(book.belongs_to_turn(text("mine")));
  EXPECT_TRUE(book.belongs_to_turn(StreamEvent{ev::Raw{"{}"}}));
  EXPECT_FALSE(book.belongs_to_turn(StreamEvent{ev::Loaded{2}}));
  book.turn_ended();
  EXPECT_FALSE(book.belongs_to_turn(text("late")));
  // Expecting a new turn forgets the last one's Begin.
  book.expect(numbered(3));
  EXPECT_FALSE(book.belongs_to_turn(text("between")));
  EXPECT_EQ(book.take_expected()->seq.load(), 3u);
  EXPECT_FALSE(book.take_expected());
}

TEST(TurnBook, AGivenUpRunIsDiscardedUpToItsEnd) {
  TurnBook book;
  // A run whose end was read already leaves nothing to discard.
  book.taken(StreamEvent{ev::Done{"EndTurn", 1}});
  EXPECT_FALSE(book.abandon(1));
  EXPECT_FALSE(book.discarding());

  // Runs 2 and 3 given up: discarding lasts until the end of the later one,
  // whatever order their ends come in, Loaded included.
  EXPECT_TRUE(book.abandon(3));
  EXPECT_TRUE(book.abandon(2));
  EXPECT_TRUE(book.discarding());
  book.taken(text("of run 2"));
  book.taken(StreamEvent{ev::Done{std::nullopt, 2}});
  EXPECT_TRUE(book.discarding());
  book.taken(StreamEvent{ev::Loaded{3}});
  EXPECT_FALSE(book.discarding());

  // A queue that ends holds nothing more to discard.
  EXPECT_TRUE(book.abandon(4));
  book.queue_ended();
  EXPECT_FALSE(book.discarding());
  EXPECT_FALSE(book.abandon(4));
}

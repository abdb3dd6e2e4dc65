// The bytes of the outbox's batches and replies: messages spliced as given, in the order queued.
#include "desktop/shell/page_outbox.hpp"

#include <gtest/gtest.h>

namespace quillmox::desktop::shell {
namespace {

TEST(PageOutbox, EventMessageCarriesNameListenerAndPayloadVerbatim) {
  EXPECT_EQ(event_message_json("session://output", 7, "{\"id\":\"s1\",\"data\":[1]}"),
            "{\"event\":\"session://output\",\"id\":7,\"payload\":{\"id\":\"s1\",\"data\":[1]}}");
  // The quote in the name is escaped, but the byte that is not UTF-8 passes through unchanged, as
  // does the space inside the payload.
  EXPECT_EQ(event_message_json("a\"\xff", 8, "[1, 2]"),
            "{\"event\":\"a\\\"\xff\",\"id\":8,\"payload\":[1, 2]}");
}

TEST(PageOutbox, BatchesCarryTheQueuedMessagesAndRepliesNameTheirBatch) {
  PageOutbox outbox;
  outbox.listeners().listen("session://output", 5);
  outbox.listeners().listen("session://output", 6);
  EXPECT_EQ(outbox.reply_json("1", CallAnswer::resolved("null")),
            "{\"reply\":1,\"ok\":null,\"batch\":0}");
  EXPECT_FALSE(outbox.take_batch());
  EXPECT_TRUE(outbox.add_event("session://output", "{ \"data\" : [1] }"));
  EXPECT_TRUE(outbox.add_channel_message(9, "{\"event\":\"Finished\"}"));
  // An event nobody listens to is accepted but adds no message to the batch below.
  EXPECT_TRUE(outbox.add_event("nobody://listens", "1"));
  // The batch has not been taken yet, but the reply already names it: the messages queued so far
  // will go out as number 1.
  EXPECT_EQ(outbox.reply_json("2", CallAnswer::resolved("{ \"a\" : 1 }")),
            "{\"reply\":2,\"ok\":{ \"a\" : 1 },\"batch\":1}");
  // One event becomes a message for each of its listeners, here channels 5 and 6 with listener ids
  // 1 and 2.
  EXPECT_EQ(outbox.take_batch(),
            "{\"batch\":1,\"messages\":["
            "{\"channel\":5,\"message\":{\"event\":\"session://output\",\"id\":1,"
            "\"payload\":{ \"data\" : [1] }}},"
            "{\"channel\":6,\"message\":{\"event\":\"session://output\",\"id\":2,"
            "\"payload\":{ \"data\" : [1] }}},"
            "{\"channel\":9,\"message\":{\"event\":\"Finished\"}}]}");
  EXPECT_FALSE(outbox.has_unsent());
  EXPECT_EQ(outbox.reply_json("3", CallAnswer::rejected("bad \"x\"\n\xFF")),
            "{\"reply\":3,\"err\":\"bad \\\"x\\\"\\n\xEF\xBF\xBD\",\"batch\":1}");
  // An error text is repaired with U+FFFD, but a result that is not UTF-8 is replaced by an error.
  EXPECT_EQ(outbox.reply_json("4", CallAnswer::resolved("\"\xFF\"")),
            "{\"reply\":4,\"err\":\"invalid reply\",\"batch\":1}");
  EXPECT_FALSE(outbox.add_event("session://output", "\"\xFF\""));
  EXPECT_FALSE(outbox.add_channel_message(9, "\"\xFF\""));
  // Refused messages leave nothing queued and use up no number, so the next batch is 2.
  EXPECT_FALSE(outbox.take_batch());
  EXPECT_TRUE(outbox.add_channel_message(9, "2"));
  EXPECT_EQ(outbox.take_batch(), "{\"batch\":2,\"messages\":[{\"channel\":9,\"message\":2}]}");
  // A new document starts the numbering again, so its first batch is 1.
  outbox.document_started();
  EXPECT_TRUE(outbox.add_channel_message(9, "3"));
  EXPECT_EQ(outbox.take_batch(), "{\"batch\":1,\"messages\":[{\"channel\":9,\"message\":3}]}");
}

}  // namespace
}  // namespace quillmox::desktop::shell

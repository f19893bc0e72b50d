#pragma once
// Readers of the Messages database: the enrolment probe, the conversation
// listing and history pages with rich text, attachments and reactions.
//
// Every function here works on plain arguments (the sqlite3 program, the
// database path, a conversation GUID) and touches no engine state: the
// caller takes its binding snapshot first, calls these without any lock, and
// re-checks the binding before it hands the result out. A page or a listing
// runs all its statements in one read-only sqlite3 process (MessageSession),
// each statement bounded as a single query is; `ctx` bounds them all
// together (the caller gives a page 20 seconds).
#include <chrono>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "sorvane/core/context.h"
#include "sorvane/core/result.h"
#include "sorvane/messages/records.h"

namespace sorvane::messages {

class MessageSession;

constexpr size_t kAllowedChatsMax = 32;
constexpr size_t kChatGuidMaxBytes = 256;
constexpr int kRecentChats = 250;
constexpr int kListedChatsMax = 282;  // the recent ones plus every allowed one

constexpr std::chrono::seconds kPageTimeLimit{20};
constexpr int kBatchRows = 10;
constexpr size_t kPageMessages = 100;
constexpr int64_t kScanLimit = 100;
constexpr int64_t kSearchScanLimit = 1000;
constexpr size_t kSearchMaxBytes = 200;
constexpr int kAttachmentsPerMessage = 20;
constexpr int kReactionRowsMax = 5000;

extern const char* const kInvalidChatGuid;       // "invalid conversation GUID"
extern const char* const kChatNotFound;          // "conversation was not found"
extern const char* const kInvalidHistoryFilter;  // "invalid history filter"

// The user's Library/Messages/chat.db.
Result<std::string> DefaultMessagesDatabase();

// Checks a database path given by the owner (empty: the default) and probes
// it with a query on its chat table. The new source has the resolved path,
// an empty allowed list and a fresh generation.
Result<MessageSource> PrepareMessageSource(const ContextPtr& ctx, const std::string& sqlite3, const std::string& path);

// 1 to 256 bytes without NUL.
bool ValidChatGuid(std::string_view guid);

// Succeeds when exactly one chat row has this GUID (kChatNotFound otherwise;
// kInvalidChatGuid for a GUID ValidChatGuid refuses).
Status FindMessageChat(const ContextPtr& ctx, const std::string& sqlite3, const std::string& database,
                       const std::string& guid);

// The listing of the enrolled database: the 250 chats with the most recent
// last message and every allowed one, most recent first, at most 282, with
// `allowed` marked.
Result<MessagesStatus> MessagesStatusForSource(const ContextPtr& ctx, const std::string& sqlite3,
                                               const MessageSource& source);

// What the owner reviews before allowing a conversation: the one chat row
// with this GUID (kChatNotFound unless exactly one), with its participants
// cut at kReviewParticipantsMax characters rather than the listing's 300.
constexpr int kReviewParticipantsMax = 4000;
Result<MessageChat> ReviewMessageChat(const ContextPtr& ctx, const std::string& sqlite3, const std::string& database,
                                      const std::string& guid);

// A search text of at most 200 bytes of UTF-8 without NUL, and a cursor that
// is not negative.
bool ValidHistoryFilter(std::string_view search, int64_t before);

// Column names of a table (lower-case; SQLite compares them without case).
// A missing table has none.
using ColumnSet = std::set<std::string>;
Result<ColumnSet> MessageColumns(const ContextPtr& ctx, const std::string& sqlite3, const std::string& database,
                                 const std::string& table);
// "coalesce(m.COLUMN,FALLBACK)" when the column exists, else FALLBACK.
std::string MessageOptional(const ColumnSet& columns, std::string_view column, std::string_view fallback);

// The column sets of the tables a page reads, and the index Messages keeps
// on associated_message_guid (empty when there is none, or its name is not a
// plain word), in one statement.
struct MessageSchema {
  ColumnSet message, attachment, attachment_join, chat_message_join;
  std::string reaction_index;
};
Result<MessageSchema> ReadMessageSchema(MessageSession& session);

// One history page of the conversation `chat`, newest first, starting below
// the row `before` (0: from the newest), filtered by `search` when it is not
// empty. The caller checked that the conversation is allowed.
Result<MessageHistoryPage> ReadMessagesPage(const ContextPtr& ctx, const std::string& sqlite3,
                                            const std::string& database, const std::string& chat,
                                            const std::string& search, int64_t before);

// Adds attachment details and current reactions to a page read from the
// conversation `chat`; `message_columns` is the message table's column set.
Result<MessageHistoryPage> EnrichMessagePage(const ContextPtr& ctx, const std::string& sqlite3,
                                             const std::string& database, const std::string& chat,
                                             const ColumnSet& message_columns, MessageHistoryPage page);
// The same within a session that already read the schema.
Result<MessageHistoryPage> EnrichMessagePage(MessageSession& session, const std::string& chat,
                                             const MessageSchema& schema, MessageHistoryPage page);

// The query texts (outside values only as SQL literals). A bounded history
// batch holds only rows below `before`. The listing orders chats by the date
// of their last message, taken from the join table's copy of the dates
// (indexed in Apple's schema) when `join_columns` has it.
Result<std::string> ChatListingQuery(const std::vector<std::string>& allowed, const ColumnSet& join_columns);
Result<std::string> HistoryBatchQuery(const ColumnSet& message_columns, const std::string& chat, int64_t before,
                                      bool bounded);
std::string AttachmentQuery(const ColumnSet& attachment_columns, int64_t message_id);
// The reactions naming any of `targets` (GUIDs that ReactionTarget would
// read as a whole-message target), found through the index on
// associated_message_guid: the part numbers present in the database are
// collected by seeking through the index, and each stored form (GUID,
// "bp:" GUID, "p:N/" GUID) is looked up exactly. Rows give the target's
// index and the part, never the stored text.
// `guid_index`, when not empty, names that index: the lookups are held to
// it, since Messages' statistics (which count the many rows without a
// target) can make a full scan of the message table look cheaper.
Result<std::string> ReactionQuery(const ColumnSet& message_columns, const std::string& chat,
                                  const std::vector<std::string>& targets, const std::string& guid_index = "");

// The name shown for a stored attachment path: its last element, or
// "Attachment" when it has none.
std::string AttachmentName(std::string_view file);

}  // namespace sorvane::messages

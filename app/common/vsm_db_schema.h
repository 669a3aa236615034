// The schema: the one definition of the 15 tables of the state database, of
// the columns added to them since, and of the indexes the table methods look
// rows up by. Getters read whole rows by column position, so the column
// order is part of the stored format and must never change. So is each
// statement's text, spaces included: SQLite keeps it in every database, and
// a restore takes only a database whose texts are these, or an earlier
// version's (vsm_restore_schema.h). Changes come as added columns and new
// indexes, which the restore lets an earlier version's database lack (a new
// table would have to be let lack there too).
#ifndef VSM_DB_SCHEMA_H_
#define VSM_DB_SCHEMA_H_

#include <string>

inline constexpr const char* kVsmTablesScript =
    "CREATE TABLE IF NOT EXISTS vsmstate ("
    "system TEXT UNIQUE NOT NULL,"
    "fsm_state INTEGER DEFAULT 0);"

    "CREATE TABLE IF NOT EXISTS contacts ("
    "id INTEGER PRIMARY KEY AUTOINCREMENT,"
    "name TEXT DEFAULT '',"
    "addr TEXT DEFAULT '' COLLATE NOCASE,"
    "blocked INTEGER DEFAULT 0,"
    "last_seen INTEGER DEFAULT 0);"

    "CREATE TABLE IF NOT EXISTS chats ("
    "id INTEGER PRIMARY KEY AUTOINCREMENT,"
    "type INTEGER DEFAULT 0,"
    "name TEXT DEFAULT '',"
    "chat_id INTEGER DEFAULT 0,"
    "from_id INTEGER DEFAULT 0,"
    "to_id INTEGER DEFAULT 0,"
    "am_i_admin INTEGER DEFAULT 0,"
    "is_vessmar_protected INTEGER DEFAULT 0,"
    "is_blocked INTEGER DEFAULT 0,"
    "on_vessomar_app INTEGER DEFAULT 0,"
    "timestamp INTEGER DEFAULT 0);"

    "CREATE TABLE IF NOT EXISTS Files ("
    "file_id INTEGER PRIMARY KEY AUTOINCREMENT,"
    "recipient_id INTEGER NOT NULL,"
    "file_name TEXT UNIQUE,"
    "file_hash TEXT,"
    "file_path TEXT,"
    "vsm_file_path TEXT,"
    "direction INTEGER,"
    "FOREIGN KEY (recipient_id) REFERENCES chats(chat_id));"

    "CREATE TABLE IF NOT EXISTS SentKgms ("
    "kgm_id INTEGER PRIMARY KEY AUTOINCREMENT,"
    "recipient_id INTEGER NOT NULL,"
    "kgm_name TEXT,"
    "kgm_path TEXT,"
    "FOREIGN KEY (recipient_id) REFERENCES chats(chat_id));"

    "CREATE TABLE IF NOT EXISTS SentKdfs ("
    "kdf_id INTEGER PRIMARY KEY AUTOINCREMENT,"
    "recipient_id INTEGER NOT NULL,"
    "kdf_name TEXT,"
    "kgm_path TEXT,"
    "algo TEXT,"
    "ikm TEXT,"
    "salt TEXT,"
    "info TEXT,"
    "FOREIGN KEY (recipient_id) REFERENCES chats(chat_id));"

    "CREATE TABLE IF NOT EXISTS SentSplitKeys ("
    "splitkeys_id INTEGER PRIMARY KEY AUTOINCREMENT,"
    "recipient_id INTEGER NOT NULL,"
    "file_name TEXT,"
    "file_hash TEXT,"
    "kdf_name TEXT,"
    "top_secret INTEGER,"
    "my_share_points TEXT,"
    "all_share_points TEXT,"
    "expiry_time INTEGER,"
    "revoked INTEGER DEFAULT 0,"
    "can_download INTEGER DEFAULT 0,"
    "can_forward INTEGER DEFAULT 0,"
    "access_time INTEGER,"
    "last_splitkeys_updated TIMESTAMP DEFAULT CURRENT_TIMESTAMP,"
    "FOREIGN KEY (recipient_id) REFERENCES chats(chat_id));"

    "CREATE TABLE IF NOT EXISTS ReceivedKgms ("
    "kgm_id INTEGER PRIMARY KEY AUTOINCREMENT,"
    "sender_id INTEGER NOT NULL,"
    "kgm_name TEXT,"
    "kgm_path TEXT,"
    "FOREIGN KEY (sender_id) REFERENCES chats(chat_id));"

    "CREATE TABLE IF NOT EXISTS ReceivedKdfs ("
    "kdf_id INTEGER PRIMARY KEY AUTOINCREMENT,"
    "sender_id INTEGER NOT NULL,"
    "kdf_name TEXT,"
    "kgm_path TEXT,"
    "algo TEXT,"
    "ikm TEXT,"
    "salt TEXT,"
    "info TEXT,"
    "FOREIGN KEY (sender_id) REFERENCES chats(chat_id));"

    "CREATE TABLE IF NOT EXISTS ReceivedSplitKeys ("
    "splitkeys_id INTEGER PRIMARY KEY AUTOINCREMENT,"
    "sender_id INTEGER NOT NULL,"
    "file_name TEXT,"
    "file_hash TEXT,"
    "kdf_name TEXT,"
    "state INTEGER DEFAULT 0,"
    "min_share INTEGER,"
    "senders_share_points TEXT,"
    "expiry_time INTEGER,"
    "can_download INTEGER DEFAULT 0,"
    "can_forward INTEGER DEFAULT 0,"
    "access_time INTEGER,"
    "last_splitkeys_updated TIMESTAMP DEFAULT CURRENT_TIMESTAMP,"
    "FOREIGN KEY (sender_id) REFERENCES chats(chat_id));"

    "CREATE TABLE IF NOT EXISTS ForwardOwnerSplitKeys ("
    "splitkeys_id INTEGER PRIMARY KEY AUTOINCREMENT,"
    "relay_chat_id INTEGER NOT NULL,"
    "recipient_email TEXT,"
    "recipient_name TEXT,"
    "file_name TEXT,"
    "file_hash TEXT,"
    "kdf_name TEXT,"
    "min_share INTEGER,"
    "owners_share_points TEXT,"
    "state INTEGER DEFAULT 0,"
    "expiry_time INTEGER,"
    "can_download INTEGER DEFAULT 0,"
    "can_forward INTEGER DEFAULT 0,"
    "access_time INTEGER,"
    "last_splitkeys_updated TIMESTAMP DEFAULT CURRENT_TIMESTAMP,"
    "FOREIGN KEY (relay_chat_id) REFERENCES chats(chat_id));"

    // The two FOREIGN KEY clauses stand without a comma between them;
    // SQLite accepts table constraints so and existing files carry it.
    // recipient_email was added later (kVsmAddedColumns).
    "CREATE TABLE IF NOT EXISTS ForwardRelaySplitKeys ("
    "splitkeys_id INTEGER PRIMARY KEY AUTOINCREMENT,"
    "owner_chat_id INTEGER NOT NULL,"
    "recipient_chat_id INTEGER NOT NULL,"
    "recipient_name TEXT,"
    "file_name TEXT,"
    "file_hash TEXT,"
    "state INTEGER DEFAULT 0,"
    "last_splitkeys_updated TIMESTAMP DEFAULT CURRENT_TIMESTAMP,"
    "recipient_email TEXT DEFAULT '',"
    "FOREIGN KEY (owner_chat_id) REFERENCES chats(chat_id) "
    "FOREIGN KEY (recipient_chat_id) REFERENCES chats(chat_id));"

    "CREATE TABLE IF NOT EXISTS ForwardRecipientSplitKeys ("
    "splitkeys_id INTEGER PRIMARY KEY AUTOINCREMENT,"
    "owner_chat_id INTEGER NOT NULL,"
    "relay_chat_id INTEGER NOT NULL,"
    "file_name TEXT,"
    "file_hash TEXT,"
    "kdf_name TEXT,"
    "state INTEGER DEFAULT 0,"
    "min_share INTEGER,"
    "owners_share_points TEXT,"
    "expiry_time INTEGER,"
    "can_download INTEGER DEFAULT 0,"
    "can_forward INTEGER DEFAULT 0,"
    "access_time INTEGER,"
    "last_splitkeys_updated TIMESTAMP DEFAULT CURRENT_TIMESTAMP,"
    "FOREIGN KEY (relay_chat_id) REFERENCES chats(chat_id));"

    "CREATE TABLE IF NOT EXISTS Messages ("
    "message_id INTEGER PRIMARY KEY AUTOINCREMENT,"
    "msg_id INTEGER NOT NULL,"
    "chat_id INTEGER NOT NULL,"
    "from_id INTEGER NOT NULL,"
    "message_text TEXT,"
    "message_type TEXT DEFAULT 'file',"
    "media_path TEXT,"
    "filename TEXT,"
    "file_session_timeout INTEGER,"
    "last_msg_activity TIMESTAMP DEFAULT CURRENT_TIMESTAMP,"
    "num_peer_splitkeys_requests INTEGER,"
    "forwarded_to TEXT,"
    "sent_vessomar_protected INTEGER DEFAULT 0,"
    "can_download INTEGER DEFAULT 0,"
    "can_forward INTEGER DEFAULT 0,"
    "is_deleted INTEGER DEFAULT 0,"
    "FOREIGN KEY (chat_id) REFERENCES Chats(chat_id));"

    "CREATE TABLE IF NOT EXISTS config ("
    "id INTEGER PRIMARY KEY AUTOINCREMENT,"
    "keyname TEXT UNIQUE NOT NULL,"
    "value TEXT);";

// The indexes of the lookups: every statement of the table methods finds its
// rows through one of them or a unique column, so a request costs the same
// however many chats and files are stored. None is unique: the tables accept
// duplicate rows. Rows of one key come in the order they were stored, as from
// the table itself, so a lookup takes the same first row and a list comes in
// the same order; that is why key-derivation records, listed per chat, are
// indexed by chat alone (a chat has a handful). A database made before them
// gets them at its next start. Each is made on its own, after the tables and
// their added columns, so one that cannot be made (a table made elsewhere
// without its column) keeps no table, column or other index from being made.
struct VsmIndex {
  const char* name;
  const char* on;  // "table (columns)"
};
inline constexpr VsmIndex kVsmIndexes[] = {
    {"chats_by_chat", "chats (chat_id)"},
    {"Files_by_recipient_hash", "Files (recipient_id, file_hash)"},
    {"SentKgms_by_recipient", "SentKgms (recipient_id)"},
    {"SentKdfs_by_recipient", "SentKdfs (recipient_id)"},
    {"SentSplitKeys_by_recipient_name", "SentSplitKeys (recipient_id, file_name)"},
    {"SentSplitKeys_by_recipient_hash", "SentSplitKeys (recipient_id, file_hash)"},
    {"ReceivedKgms_by_sender", "ReceivedKgms (sender_id)"},
    {"ReceivedKdfs_by_sender", "ReceivedKdfs (sender_id)"},
    {"ReceivedSplitKeys_by_sender_hash", "ReceivedSplitKeys (sender_id, file_hash)"},
    {"ReceivedSplitKeys_by_sender_name", "ReceivedSplitKeys (sender_id, file_name)"},
    {"ForwardOwnerSplitKeys_by_relay_hash", "ForwardOwnerSplitKeys (relay_chat_id, file_hash)"},
    {"ForwardRelaySplitKeys_by_owner_hash", "ForwardRelaySplitKeys (owner_chat_id, file_hash)"},
    {"ForwardRelaySplitKeys_by_recipient_hash",
     "ForwardRelaySplitKeys (recipient_chat_id, file_hash)"},
    {"ForwardRecipientSplitKeys_by_relay_hash",
     "ForwardRecipientSplitKeys (relay_chat_id, file_hash)"},
    {"Messages_by_chat_msg", "Messages (chat_id, msg_id)"},
};

// The statement a start makes an index with. A restore compares the text a
// database keeps of it with this one's.
inline std::string vsmIndexStatement(const VsmIndex& index) {
  return std::string("CREATE INDEX IF NOT EXISTS ") + index.name + " ON " + index.on + ";";
}

// Columns added to a table after its first form, each at the end so that
// the earlier columns keep their positions. A database made before a column
// existed gets it at its next start, after the tables and before the
// indexes; its earlier rows hold the column's default. In its table's
// statement above, each stands as "<column> <definition>," after the
// columns before it: a restore takes the statement without that text for
// the one an earlier version made (vsm_restore_schema.h).
struct VsmAddedColumn {
  const char* table;
  const char* column;
  const char* definition;
};
inline constexpr VsmAddedColumn kVsmAddedColumns[] = {
    // On the forwarder: the recipient's user id as its latest key request
    // names it, so that the owner's answer, which names the recipient it
    // answers, goes back to that recipient's chat. A row stored before the
    // column holds '' (nothing kept the id then), so a request that was
    // waiting across the upgrade still takes the owner's answer.
    {"ForwardRelaySplitKeys", "recipient_email", "TEXT DEFAULT ''"},
};

// The statement a start adds a column with. SQLite keeps its definition's
// text in the table's statement, which a restore compares.
inline std::string vsmAddColumnStatement(const VsmAddedColumn& added) {
  return std::string("ALTER TABLE ") + added.table + " ADD COLUMN " + added.column + " " +
         added.definition + ";";
}

#endif  // VSM_DB_SCHEMA_H_

/*
 * Checks how the client configuration is read from and written to YAML, down to error texts and
 * positions, and how its records look in JSON. Input comes from fixed texts, from
 * relationship_yaml, which builds one relationship with a key dropped or replaced, and from
 * awkward_config, whose values are hard to write. Reader and writer are checked against each
 * other: what config_to_yaml writes must come back through config_from_yaml as an equal record.
 * The closing tests cover delete flags read from JSON, https upgrades and display names.
 */
#include "records/config_records.h"

#include <gtest/gtest.h>

#include <string>

#include "records/json_form.h"

namespace fenndb::records {
namespace {

constexpr std::string_view kDefaultYaml =
    "connections: []\n"
    "relationships: []\n"
    "settings:\n"
    "  sync_interval_seconds: 60\n"
    "  auto_start_sync: true\n"
    "  auto_start_system: false\n"
    "  client_name: null\n";

// One connection and one relationship, as the client writes them.
constexpr std::string_view kFullYaml =
    "connections:\n"
    "- id: 6f1c2e4a-8d2b-4c1e-9f3a-0b7d5e6a1c2f\n"
    "  name: Office\n"
    "  url: https://fenn.example.com\n"
    "  auth_type: api_key\n"
    "  api_key: fk_live_123\n"
    "  share_base_url: null\n"
    "  created_at: 2024-01-01T10:00:00.500Z\n"
    "  updated_at: 2024-01-02T08:15:00Z\n"
    "relationships:\n"
    "- id: 0a9b8c7d-6e5f-4a3b-8c2d-1e0f9a8b7c6d\n"
    "  name: Docs\n"
    "  remote_connection_id: 6f1c2e4a-8d2b-4c1e-9f3a-0b7d5e6a1c2f\n"
    "  remote_path: /docs/\n"
    "  local_path: C:\\Users\\me\\Docs\n"
    "  direction: pull_only\n"
    "  filter: '*.md,*.txt'\n"
    "  delete_propagation:\n"
    "    local_to_remote: false\n"
    "    remote_to_local: true\n"
    "  enabled: true\n"
    "  created_at: 2024-01-01T10:00:00Z\n"
    "  updated_at: 2024-01-01T10:00:00.000001Z\n"
    "settings:\n"
    "  sync_interval_seconds: 300\n"
    "  auto_start_sync: false\n"
    "  auto_start_system: true\n"
    "  client_name: Laptop\n";

// A relationship mapping missing one key (or with one changed), for the
// per-key cases below.
std::string relationship_yaml(std::string_view drop, std::string_view replace = "") {
  const std::pair<std::string_view, std::string_view> keys[] = {
      {"id", "r1"},
      {"name", "Docs"},
      {"remote_connection_id", "c1"},
      {"remote_path", "/docs/"},
      {"local_path", "/home/me/docs"},
      {"direction", "bidirectional"},
      {"filter", "null"},
      {"delete_propagation", "\n    local_to_remote: true\n    remote_to_local: false"},
      {"enabled", "true"},
      {"created_at", "2024-01-01T12:00:00.5+02:00"},
      {"updated_at", "2024-01-01T10:00:00Z"},
  };
  std::string out = "relationships:\n";
  bool first = true;
  for (const auto& [k, v] : keys) {
    // An empty drop matches no key, so the mapping comes out whole.
    if (k == drop) continue;
    out += first ? "- " : "  ";
    first = false;
    std::string_view value = v;
    // Only the first colon splits key from value; the rest is copied as it is, newlines included.
    // A replacement can thus add further keys after its own, as the duplicate name case does, but
    // those lines must bring their own indentation.
    if (!replace.empty() && replace.substr(0, replace.find(':')) == k) {
      value = replace.substr(replace.find(':') + 1);
      while (value.starts_with(' ')) value.remove_prefix(1);
    }
    // No space follows the colon when the value is empty or starts on the next line. An empty
    // delete_propagation is therefore reported right after its colon, at column 22: two spaces, 18
    // characters and the colon come before it.
    const bool inline_value = !value.empty() && !value.starts_with('\n');
    out += std::string(k) + ":" + (inline_value ? " " : "") + std::string(value) + "\n";
  }
  return out;
}

std::string read_error(std::string_view yaml) {
  auto r = config_from_yaml(yaml);
  return r ? "read" : r.error().to_string();
}

TEST(ConfigYaml, DefaultConfigurationIsSevenLines) {
  for (std::string_view empty :
       {"", "# nothing yet\n", "---\n", "connections: []\n", "settings:\n"}) {
    auto cfg = config_from_yaml(empty);
    ASSERT_TRUE(cfg) << empty;
    EXPECT_EQ(*cfg, ClientConfig{}) << empty;
    EXPECT_EQ(*config_to_yaml(*cfg), kDefaultYaml);
  }
  EXPECT_EQ(*config_to_yaml(ClientConfig{}), kDefaultYaml);
}

TEST(ConfigYaml, FullConfigurationReadsAndWritesBackUnchanged) {
  auto cfg = config_from_yaml(kFullYaml);
  ASSERT_TRUE(cfg) << cfg.error().to_string();
  ASSERT_EQ(cfg->connections.size(), 1u);
  const RemoteConnection& c = cfg->connections[0];
  EXPECT_EQ(c.auth_type, AuthType::kApiKey);
  EXPECT_EQ(c.api_key, "fk_live_123");  // config.yaml holds the key
  EXPECT_EQ(c.share_base_url, std::nullopt);
  EXPECT_EQ(c.created_at, (Timestamp{1704103200, 500'000'000}));
  const SyncRelationship& r = cfg->relationships[0];
  EXPECT_EQ(r.direction, SyncDirection::kPullOnly);
  // The display name differs from the pull_only that the file holds; the reader refuses PullOnly,
  // as a case further down shows.
  EXPECT_EQ(display_name(r.direction), "PullOnly");
  EXPECT_EQ(r.filter, "*.md,*.txt");
  EXPECT_EQ(r.delete_propagation, (DeletePropagation{false, true}));
  EXPECT_EQ(r.local_path, "C:\\Users\\me\\Docs");
  EXPECT_EQ(cfg->settings, (ClientSettings{300, false, true, "Laptop"}));
  // This holds only because kFullYaml is already in the writer's own form, with its key order,
  // quoting and UTC times. Edits to kFullYaml must keep to that form.
  EXPECT_EQ(*config_to_yaml(*cfg), kFullYaml);
}

TEST(ConfigYaml, MissingAndDefaultedKeys) {
  struct Case {
    // Owns its text, since relationship_yaml returns a temporary that a string_view would outlive.
    std::string yaml;
    std::string outcome;
  };
  const Case cases[] = {
      {relationship_yaml("delete_propagation"),
       "relationships[0]: missing field `delete_propagation` at line 2 column 3"},
      {relationship_yaml("name"), "relationships[0]: missing field `name` at line 2 column 3"},
      {relationship_yaml("remote_connection_id"),
       "relationships[0]: missing field `remote_connection_id` at line 2 column 3"},
      {relationship_yaml("enabled"),
       "relationships[0]: missing field `enabled` at line 2 column 3"},
      {relationship_yaml("filter"), "read"},
      {relationship_yaml("", "delete_propagation:\n    local_to_remote: true"),
       "relationships[0].delete_propagation: missing field `remote_to_local` at line 10 column 5"},
      {relationship_yaml("", "delete_propagation:"),
       "relationships[0].delete_propagation: missing field `local_to_remote` at line 9 column 22"},
      {relationship_yaml("", "direction: PULL_ONLY"),
       "relationships[0].direction: unknown variant `PULL_ONLY`, expected one of `bidirectional`, "
       "`pull_only`, `push_only` at line 7 column 14"},
      {relationship_yaml("", "direction: PullOnly"),
       "relationships[0].direction: unknown variant `PullOnly`, expected one of `bidirectional`, "
       "`pull_only`, `push_only` at line 7 column 14"},
      {relationship_yaml("", "direction: 'pull_only'"), "read"},
      {relationship_yaml("", "enabled: True"), "read"},
      {relationship_yaml("", "enabled: yes"),
       "relationships[0].enabled: invalid type: string \"yes\", expected a boolean at line 12 "
       "column 12"},
      {relationship_yaml("", "enabled: 'true'"),
       "relationships[0].enabled: invalid type: string \"true\", expected a boolean at line 12 "
       "column 12"},
      {relationship_yaml("", "name: Docs\n  name: Docs"),
       "relationships[0]: duplicate field `name` at line 4 column 3"},
      {relationship_yaml("", "created_at: 2024-01-01"),
       "relationships[0].created_at: premature end of input at line 13 column 15"},
      {"connections:\n- id: c\n  name: n\n  url: u\n  auth_type: API_KEY\n",
       "connections[0].auth_type: unknown variant `API_KEY`, expected `api_key` or `none` at line "
       "5 "
       "column 14"},
      {"connections:\n- {}\n", "connections[0]: missing field `id` at line 2 column 3"},
      {"connections:\n-\n", "connections[0]: missing field `id` at line 2 column 2"},
      {"connections: ~\n",
       "connections: invalid type: null, expected a sequence at line 1 column 14"},
      {"connections: null\n",
       "connections: invalid type: null, expected a sequence at line 1 column 14"},
      {"connections: {}\n",
       "connections: invalid type: map, expected a sequence at line 1 column 14"},
      {"settings: []\n",
       "settings: invalid type: sequence, expected struct ClientSettings at line 1 column 11"},
      {"settings:\n  sync_interval_seconds: 060\n",
       "settings.sync_interval_seconds: invalid type: string \"060\", expected u64 at line 2 "
       "column 26"},
      {"settings:\n  sync_interval_seconds: -60\n",
       "settings.sync_interval_seconds: invalid type: integer `-60`, expected u64 at line 2 column "
       "26"},
      {"settings:\n  sync_interval_seconds: 1.5\n",
       "settings.sync_interval_seconds: invalid type: floating point `1.5`, expected u64 at line 2 "
       "column 26"},
      {"settings:\n  sync_interval_seconds: \"60\"\n",
       "settings.sync_interval_seconds: invalid type: string \"60\", expected u64 at line 2 column "
       "26"},
      {"a: 1\n---\nb: 2\n",
       "deserializing from YAML containing more than one document is not supported at line 2 "
       "column "
       "1"},
  };
  for (const Case& c : cases) EXPECT_EQ(read_error(c.yaml), c.outcome) << c.yaml;
}

TEST(ConfigYaml, ValuesAsTheReaderTypesThem) {
  // A failed read comes back as interval 0 with the error text as client_name, so a mismatch on
  // the name or the whole record prints the reason.
  auto settings = [](std::string_view body) {
    auto r = config_from_yaml("settings:\n" + std::string(body));
    return r ? r->settings : ClientSettings{0, false, false, "error: " + r.error().to_string()};
  };
  EXPECT_EQ(settings("  sync_interval_seconds: 30\n"), (ClientSettings{30, true, false, {}}));
  EXPECT_EQ(settings("  client_name: Box\n"), (ClientSettings{60, true, false, "Box"}));
  // Hex is accepted, 0x3c being 3 * 16 + 12 = 60, and so is the plus sign on the next line, while
  // 060 is refused above as a string.
  EXPECT_EQ(settings("  sync_interval_seconds: 0x3c\n").sync_interval_seconds, 60u);
  EXPECT_EQ(settings("  sync_interval_seconds: +60\n").sync_interval_seconds, 60u);
  EXPECT_EQ(settings("  auto_start_sync: FALSE\n").auto_start_sync, false);
  // Quoted, null is an ordinary name; a plain ~ or nothing after the colon means no name.
  EXPECT_EQ(settings("  client_name: 'null'\n").client_name, "null");
  EXPECT_EQ(settings("  client_name: ~\n").client_name, std::nullopt);
  EXPECT_EQ(settings("  client_name:\n").client_name, std::nullopt);

  // Reads the sample relationship with one key replaced. The result is used unchecked, so pass
  // only text that reads.
  auto relationship = [](std::string_view replace) {
    return config_from_yaml(relationship_yaml("", replace))->relationships.at(0);
  };
  EXPECT_EQ(relationship("filter: ~").filter, std::nullopt);
  EXPECT_EQ(relationship("filter: null").filter, std::nullopt);
  EXPECT_EQ(relationship("filter:").filter, std::nullopt);
  EXPECT_EQ(relationship("filter: ''").filter, "");
  // Unlike filter, name is not optional, so the forms that mean null there are kept as text here:
  // ~ stays "~" and nothing becomes an empty string.
  EXPECT_EQ(relationship("name: ~").name, "~");
  EXPECT_EQ(relationship("name:").name, "");
  EXPECT_EQ(relationship("direction: !push_only").direction, SyncDirection::kPushOnly);
  // An extra key from a newer client is read past and gone at the next write.
  SyncRelationship extra = relationship("enabled: true\n  colour: {r: 1, g: [2]}");
  EXPECT_EQ(extra, relationship(""));
  // Anchors and aliases are followed.
  auto aliased = config_from_yaml(
      "connections:\n- &c {id: a, name: n, url: u, auth_type: none, created_at: "
      "2024-01-01T00:00:00Z, updated_at: 2024-01-01T00:00:00Z}\n- *c\n");
  ASSERT_TRUE(aliased) << aliased.error().to_string();
  EXPECT_EQ(aliased->connections.at(1), aliased->connections.at(0));
}

TEST(ConfigYaml, TimestampsAreWrittenBackInUtc) {
  auto cfg = config_from_yaml(relationship_yaml(""));
  ASSERT_TRUE(cfg) << cfg.error().to_string();
  const std::string yaml = *config_to_yaml(*cfg);
  // The sample holds 12:00:00.5+02:00. Taking off two hours gives 10:00:00.5 in UTC, and the
  // fraction is padded to three digits; the offset itself is not kept.
  EXPECT_NE(yaml.find("  created_at: 2024-01-01T10:00:00.500Z\n"), std::string::npos) << yaml;
  EXPECT_NE(yaml.find("  filter: null\n"), std::string::npos) << yaml;
}

// Builds records whose texts are easy to write wrongly: they look like numbers, booleans, null,
// lists or comments, or hold quotes, outer spaces, line breaks and control characters. Written
// without quotes, some would read back as something else. The round trip test relies on this, so
// new awkward values belong here.
ClientConfig awkward_config() {
  ClientConfig cfg;
  RemoteConnection c;
  c.id = "0123";
  c.name = "null";
  c.url = "http://h:8080/a b?c=d#e";
  c.auth_type = AuthType::kApiKey;
  // An empty key, not a missing one: the second connection has none, and the two must stay apart
  // after reading.
  c.api_key = "";
  c.share_base_url = "- not a list";
  // The first second of year 0000 and, on the next line, the last second of 9999 are the ends of
  // the four-digit years. The nanoseconds there need all nine digits.
  c.created_at = Timestamp{-62167219200, 0};
  c.updated_at = Timestamp{253402300799, 123'456'789};
  cfg.connections.push_back(c);
  c.id = "true";
  c.auth_type = AuthType::kNone;
  c.api_key = std::nullopt;
  c.name = "multi\nline\n";
  c.share_base_url = "~";
  cfg.connections.push_back(c);
  SyncRelationship r;
  r.id = "12";
  r.name = "'quoted' \"both\": #";
  r.remote_connection_id = "0x1f";
  r.remote_path = "/";
  r.local_path = "  spaces  ";
  r.filter = "";
  r.direction = SyncDirection::kPushOnly;
  r.delete_propagation = {true, true};
  r.enabled = false;
  r.created_at = Timestamp{1, 1};
  // Only the filter and name of the second copy are changed below, so both keep the same id. The
  // round trip therefore also shows that reading does not refuse repeated ids.
  cfg.relationships = {r, r};
  cfg.relationships[1].filter = "tab\there, cr\r, nul\x01";
  cfg.relationships[1].name = "é ü 日本";
  cfg.settings = {18446744073709551615u, false, true, ""};
  return cfg;
}

TEST(ConfigYaml, EveryConfigurationReadsBackToItself) {
  for (const ClientConfig& cfg : {ClientConfig{}, *config_from_yaml(kFullYaml), awkward_config()}) {
    auto yaml = config_to_yaml(cfg);
    ASSERT_TRUE(yaml) << yaml.error().message;
    auto back = config_from_yaml(*yaml);
    ASSERT_TRUE(back) << *yaml << "\n" << back.error().to_string();
    EXPECT_EQ(*back, cfg) << *yaml;
    EXPECT_EQ(*config_to_yaml(*back), *yaml);
    // The JSON form of each record reads back too.
    EXPECT_EQ(*from_json<ClientConfig>(to_json(cfg)), cfg);
  }
}

TEST(ConfigYaml, TextThatIsNotUtf8IsRefusedByTheWriter) {
  ClientConfig cfg = awkward_config();
  // 0xFF occurs in no valid UTF-8 text. The writer fails here and does not put in U+FFFD as
  // settings_response does; a path changed that way would name another folder when read back.
  cfg.relationships[0].local_path = "/home/\xff";
  auto yaml = config_to_yaml(cfg);
  ASSERT_FALSE(yaml);
  EXPECT_FALSE(yaml.error().message.empty());
}

TEST(ConfigJson, RelationshipAndPublicConnectionForms) {
  auto cfg = config_from_yaml(kFullYaml);
  ASSERT_TRUE(cfg);
  EXPECT_EQ(
      relationship_to_json(cfg->relationships[0]),
      R"({"id":"0a9b8c7d-6e5f-4a3b-8c2d-1e0f9a8b7c6d","name":"Docs",)"
      R"("remote_connection_id":"6f1c2e4a-8d2b-4c1e-9f3a-0b7d5e6a1c2f","remote_path":"/docs/",)"
      R"("local_path":"C:\\Users\\me\\Docs","direction":"pull_only","filter":"*.md,*.txt",)"
      R"("delete_propagation":{"local_to_remote":false,"remote_to_local":true},"enabled":true,)"
      R"("created_at":"2024-01-01T10:00:00Z","updated_at":"2024-01-01T10:00:00.000001Z"})");
  SyncRelationship no_filter = cfg->relationships[0];
  no_filter.filter.reset();
  EXPECT_NE(relationship_to_json(no_filter).find(R"("filter":null,)"), std::string::npos);

  // The API's form of a connection never carries the key.
  RemoteConnection c = cfg->connections[0];
  // connection_to_json puts has_api_key in place of the key. to_json behaves differently: the
  // round trip above gets an equal ClientConfig back, so its text must hold the key, and the two
  // cannot be swapped.
  const std::string with_key = connection_to_json(c);
  EXPECT_EQ(with_key,
            R"({"id":"6f1c2e4a-8d2b-4c1e-9f3a-0b7d5e6a1c2f","name":"Office",)"
            R"("url":"https://fenn.example.com","auth_type":"api_key","has_api_key":true,)"
            R"("share_base_url":null,"created_at":"2024-01-01T10:00:00.500Z",)"
            R"("updated_at":"2024-01-02T08:15:00Z"})");
  EXPECT_EQ(with_key.find("fk_live_123"), std::string::npos);
  // has_api_key goes by whether a key is present, not by its length.
  c.api_key = "";
  EXPECT_NE(connection_to_json(c).find(R"("has_api_key":true)"), std::string::npos);
  c.api_key.reset();
  c.auth_type = AuthType::kNone;
  c.share_base_url = "https://share.example.com";
  EXPECT_NE(
      connection_to_json(c).find(
          R"("auth_type":"none","has_api_key":false,"share_base_url":"https://share.example.com")"),
      std::string::npos);
}

TEST(ConfigJson, DeletePropagationFromJson) {
  // An array is accepted as well as an object, with local_to_remote first, and unknown keys are
  // skipped along with their nested values. Columns fall at the end of the value read, not at its
  // start as in YAML: the wrong string "true" begins at column 20 and is reported at 25, its
  // closing quote.
  const std::pair<std::string_view, std::string> cases[] = {
      {R"({"local_to_remote":true,"remote_to_local":false})", "true false"},
      {R"( [false, true] )", "false true"},
      {R"({"remote_to_local":true,"x":[{}],"local_to_remote":false})", "false true"},
      {R"({"local_to_remote":true})", "missing field `remote_to_local` at line 1 column 24"},
      {R"([true])",
       "invalid length 1, expected struct DeletePropagation with 2 elements at line 1 column 5"},
      {R"([true,true,true])", "trailing characters at line 1 column 10"},
      {R"({"local_to_remote":true,"local_to_remote":true,"remote_to_local":true})",
       "duplicate field `local_to_remote` at line 1 column 41"},
      {R"({"local_to_remote":"true","remote_to_local":true})",
       "local_to_remote: invalid type: string \"true\", expected a boolean at line 1 column 25"},
      {R"(null)", "invalid type: null, expected struct DeletePropagation at line 1 column 4"},
  };
  for (const auto& [json, outcome] : cases) {
    auto r = delete_propagation_from_json(json);
    const std::string got = r ? std::string(r->local_to_remote ? "true " : "false ") +
                                    (r->remote_to_local ? "true" : "false")
                              : r.error().to_string();
    EXPECT_EQ(got, outcome) << json;
  }
}

TEST(ConfigUrls, HttpsUpgrade) {
  auto url = [](std::string scheme, std::optional<std::string> host,
                std::optional<uint16_t> port = std::nullopt) {
    return UrlParts{std::move(scheme), std::move(host), port};
  };
  struct Case {
    UrlParts current, candidate;
    bool upgrade;
  };
  // An upgrade needs http to https, the same host and matching ports: either the same explicit
  // number (8080 to 8080), or 80 to 443, with a missing port counted as the default of its scheme.
  // So http without a port against 8443 compares 80 with 8443 and is refused. Two absent hosts
  // count as equal; one absent host does not match a present one.
  const Case cases[] = {
      {url("http", "h"), url("https", "h"), true},
      {url("http", "h"), url("https", "h", 443), true},
      {url("http", "h", 80), url("https", "h"), true},
      {url("http", "h", 80), url("https", "h", 443), true},
      {url("http", "h", 8080), url("https", "h", 8080), true},
      {url("http", std::nullopt), url("https", std::nullopt), true},
      {url("http", "h", 8080), url("https", "h"), false},
      {url("http", "h"), url("https", "h", 8443), false},
      {url("http", "h"), url("https", "www.h"), false},
      {url("https", "h"), url("https", "h"), false},
      {url("http", "h"), url("http", "h"), false},
      {url("http", "h"), url("ftp", "h"), false},
      {url("http", "h"), url("https", std::nullopt), false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(is_https_upgrade(c.current, c.candidate), c.upgrade)
        << c.current.scheme << "://" << c.current.host.value_or("") << ":"
        << c.current.port.value_or(0) << " -> " << c.candidate.scheme << "://"
        << c.candidate.host.value_or("") << ":" << c.candidate.port.value_or(0);
  }
}

// These texts are fixed apart from the stored form, which spells the same values in snake_case,
// such as pull_only.
TEST(ConfigRecords, DisplayNames) {
  EXPECT_EQ(display_name(SyncDirection::kBidirectional), "Bidirectional");
  EXPECT_EQ(display_name(SyncDirection::kPullOnly), "PullOnly");
  EXPECT_EQ(display_name(SyncDirection::kPushOnly), "PushOnly");
}

}  // namespace
}  // namespace fenndb::records

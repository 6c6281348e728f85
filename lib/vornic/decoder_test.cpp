#include "lib/vornic/decoder.h"

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "lib/base/fields.h"
#include "lib/vornic/cache.h"
#include "lib/vornic/value.h"

// g++ 12 at -O3 takes the std::string concatenations that build these tests' documents for
// overlapping copies (GCC bug 105329), a false report.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wrestrict"
#endif

namespace lib::vornic {
namespace {

using lib::base::Field;

// A few of the service's configuration records, with the same field tables.
struct EntityLog {
  std::string Dir;
  std::string File;
  std::int64_t Level = 0;
  bool SaveFile = false;
  static constexpr auto Fields() {
    return std::tuple{Field{"Dir", &EntityLog::Dir, R"(yaml:"dir")"},
                      Field{"File", &EntityLog::File, R"(yaml:"file")"},
                      Field{"Level", &EntityLog::Level, R"(yaml:"level")"},
                      Field{"SaveFile", &EntityLog::SaveFile, R"(yaml:"savefile")"}};
  }
};

struct EntityMysql {
  std::string Host;
  std::string User;
  std::int64_t MaxConnection = 0;
  static constexpr auto Fields() {
    return std::tuple{Field{"Host", &EntityMysql::Host, R"(yaml:"host" json:"host")"},
                      Field{"User", &EntityMysql::User, R"(yaml:"username" json:"-")"},
                      Field{"MaxConnection", &EntityMysql::MaxConnection,
                            R"(yaml:"max_conncetion" json:"max_connection")"}};
  }
};

struct KafkaConfig {
  std::vector<std::string> Brokers;
  std::vector<std::int32_t> Partitions;
  static constexpr auto Fields() {
    return std::tuple{Field{"Brokers", &KafkaConfig::Brokers, R"(yaml:"brokers")"},
                      Field{"Partitions", &KafkaConfig::Partitions, R"(yaml:"partitions")"}};
  }
};

struct Limits {
  double Ratio = 0;
  std::uint16_t Small = 0;
  std::map<std::string, std::int64_t> Named;
  static constexpr auto Fields() {
    return std::tuple{Field{"Ratio", &Limits::Ratio, R"(yaml:"ratio")"},
                      Field{"Small", &Limits::Small, R"(yaml:"small")"},
                      Field{"Named", &Limits::Named, R"(yaml:"named")"}};
  }
};

struct EntityServer {
  std::int64_t Port = 0;
  bool Cross = false;
  std::string RunMode;
  std::shared_ptr<EntityLog> Log;
  std::shared_ptr<EntityMysql> Mysql;
  std::shared_ptr<EntityMysql> ZjMysql;
  std::shared_ptr<KafkaConfig> Kafka;
  std::map<std::uint32_t, std::int64_t> RecordMount;
  Limits Limit;  // a nested record held by value
  static constexpr auto Fields() {
    return std::tuple{Field{"Port", &EntityServer::Port, R"(yaml:"port")"},
                      Field{"Cross", &EntityServer::Cross, R"(yaml:"cross,omitempty")"},
                      Field{"RunMode", &EntityServer::RunMode, R"(yaml:"run_mode")"},
                      Field{"Log", &EntityServer::Log, R"(yaml:"log")"},
                      Field{"Mysql", &EntityServer::Mysql, R"(yaml:"mysql")"},
                      Field{"ZjMysql", &EntityServer::ZjMysql, R"(yaml:"mysql_zhanji")"},
                      Field{"Kafka", &EntityServer::Kafka, R"(yaml:"kafka")"},
                      Field{"RecordMount", &EntityServer::RecordMount, R"(yaml:"recordmount")"},
                      Field{"Limit", &EntityServer::Limit, R"(yaml:"limit")"}};
  }
};

constexpr const char* kDocument = R"(
port: 8080
cross: true
run_mode: release
log: {dir: logs, file: rank, level: 1, savefile: true}
mysql:
  host: 10.0.0.1:3306
  username: club
  max_connection: 50
mysql_zhanji: {host: 10.0.0.2:3306, max_conncetion: 20}
kafka:
  brokers: [k1:9092, k2:9092]
  partitions: [1, 2, 3]
recordmount: {3: 30, 1: 10}
limit: {ratio: 0.5, small: 7, named: {a: 1}}
)";

TEST(DecoderTest, YamlTagFillsTheServiceRecord) {
  EntityServer s;
  ASSERT_TRUE(Decoder("yaml").Decode(*ParseYamlMap(kDocument), s).Ok());
  EXPECT_EQ(s.Port, 8080);
  EXPECT_TRUE(s.Cross);
  EXPECT_EQ(s.RunMode, "release");
  ASSERT_TRUE(s.Log);
  EXPECT_EQ(s.Log->Dir, "logs");
  EXPECT_EQ(s.Log->File, "rank");
  EXPECT_EQ(s.Log->Level, 1);
  EXPECT_TRUE(s.Log->SaveFile);
  ASSERT_TRUE(s.Mysql && s.ZjMysql);
  EXPECT_EQ(s.Mysql->Host, "10.0.0.1:3306");
  EXPECT_EQ(s.Mysql->User, "club");
  EXPECT_EQ(s.Mysql->MaxConnection, 0) << "only the misspelt key fills it";
  EXPECT_EQ(s.ZjMysql->Host, "10.0.0.2:3306");
  EXPECT_EQ(s.ZjMysql->MaxConnection, 20);
  ASSERT_TRUE(s.Kafka);
  EXPECT_EQ(s.Kafka->Brokers, (std::vector<std::string>{"k1:9092", "k2:9092"}));
  EXPECT_EQ(s.Kafka->Partitions, (std::vector<std::int32_t>{1, 2, 3}));
  EXPECT_EQ(s.RecordMount, (std::map<std::uint32_t, std::int64_t>{{1, 10}, {3, 30}}));
  EXPECT_DOUBLE_EQ(s.Limit.Ratio, 0.5);
  EXPECT_EQ(s.Limit.Small, 7);
  EXPECT_EQ(s.Limit.Named, (std::map<std::string, std::int64_t>{{"a", 1}}));
}

TEST(DecoderTest, ConfigTagMatchesFieldNamesInAnyCase) {
  EntityServer s;
  const char* doc = R"({"port": 1, "RUNMODE": "a", "run_mode": "b", "runmode": "c",
                        "Log": {"LEVEL": 2, "level": 3}, "mysql": {"username": "u", "user": "v"}})";
  ASSERT_TRUE(Decoder("config").Decode(*ParseJsonMap(doc), s).Ok());
  EXPECT_EQ(s.Port, 1);
  EXPECT_EQ(s.RunMode, "a") << "the first entry equal in any case wins; run_mode is no match";
  ASSERT_TRUE(s.Log);
  EXPECT_EQ(s.Log->Level, 2);
  ASSERT_TRUE(s.Mysql);
  EXPECT_EQ(s.Mysql->User, "v");

  // An exact name beats an earlier case-insensitive one; "-" is a name like any other.
  EntityMysql m;
  ASSERT_TRUE(Decoder("json")
                  .Decode(*ParseJsonMap(R"({"HOST":"x","host":"y","-":"dash","User":"no"})"), m)
                  .Ok());
  EXPECT_EQ(m.Host, "y");
  EXPECT_EQ(m.User, "dash");
}

TEST(DecoderTest, SectionsCreatedOrFilledInPlace) {
  EntityServer s;
  s.Log = std::make_shared<EntityLog>();
  s.Log->Dir = "kept";
  const EntityLog* before = s.Log.get();
  ASSERT_TRUE(Decoder("yaml").Decode(*ParseYamlMap("log: {level: 3}\nport: ~"), s).Ok());
  EXPECT_EQ(s.Log.get(), before);
  EXPECT_EQ(s.Log->Dir, "kept");
  EXPECT_EQ(s.Log->Level, 3);
  EXPECT_FALSE(s.Mysql) << "absent entries leave sections absent";
}

TEST(DecoderTest, EveryMismatchIsReportedTogether) {
  EntityServer s;
  const char* doc = R"(
port: "8080"
cross: 1
run_mode: 5
log: {level: high, dir: ok}
mysql: just text
kafka: {brokers: k1}
recordmount: {x: 1, 2: 20, -1: 3}
limit: {small: 70000, ratio: yes}
)";
  lib::base::Error err = Decoder("yaml").Decode(*ParseYamlMap(doc), s);
  ASSERT_FALSE(err.Ok());
  const std::string& m = err.Message();
  EXPECT_EQ(m.rfind("10 error(s) decoding:\n\n* ", 0), 0u) << m;
  for (const char* name :
       {"* 'port' expected type 'int64', got unconvertible type 'string'\n",
        "* cannot parse 'limit.small', int overflows uint16", "'cross' expected type 'bool'",
        "'run_mode' expected type 'string'", "'log.level'", "'mysql' expected a map",
        "'kafka.brokers'", "'recordmount[x]'", "'recordmount[-1]'", "'limit.small'",
        "'limit.ratio'"}) {
    EXPECT_NE(m.find(name), std::string::npos) << name << "\n" << m;
  }
  for (const char* value : {"8080", "high", "just text", "k1", "70000", "yes"}) {
    EXPECT_EQ(m.find(value), std::string::npos) << "the value " << value << " shows:\n" << m;
  }
  // What could be filled is filled; a new section that failed stays absent.
  EXPECT_EQ(s.RecordMount, (std::map<std::uint32_t, std::int64_t>{{2, 20}}));
  EXPECT_FALSE(s.Log);
  EXPECT_FALSE(s.Kafka);
}

// A password written as a bare number (or anything else that is no text) is refused by naming
// the field and the types only: the error goes to standard output, and the value is the secret.
// The entries no field takes (an entry equal to a taken one but for letter case included) and the
// sections dropped for not decoding are listed; a map field takes every entry.
TEST(DecoderTest, ListsWhatItLeavesOut) {
  EntityServer s;
  Decoder decoder("yaml");
  const lib::base::Error err = decoder.Decode(*ParseYamlMap(R"(
port: 1
extra: 2
log: {dir: a, DIR: b, colour: red}
mysql: {host: 1, bogus: 2}
limit: {ratio: 0.5, bogus: 1, named: {any: 3}}
recordmount: {7: 7}
)"),
                                              s);
  EXPECT_FALSE(err.Ok());
  EXPECT_EQ(decoder.Ignored(), (std::vector<std::pair<std::string, std::string>>{{"log", "DIR"},
                                                                                 {"log", "colour"},
                                                                                 {"mysql", "bogus"},
                                                                                 {"limit", "bogus"},
                                                                                 {"", "extra"}}));
  EXPECT_EQ(decoder.Dropped(), std::vector<std::string>{"mysql"});
  EXPECT_EQ(s.Log->Dir, "a");
  EXPECT_EQ(s.Mysql, nullptr);

  ASSERT_TRUE(decoder.Decode(*ParseYamlMap(kDocument), s).Ok());
  EXPECT_EQ(decoder.Ignored(),
            (std::vector<std::pair<std::string, std::string>>{{"mysql", "max_connection"}}));
  EXPECT_TRUE(decoder.Dropped().empty());

  // Through the namespace set the notes name where the record was read from; a document that
  // cannot be read gives none.
  namespaceCache set;
  set.mustGetCache("app.yaml")->set(std::string(kContentKey), "port: 1\nextra: 2\n");
  std::optional<DecodeNotes> notes;
  ASSERT_TRUE(set.decode(s, true, "yaml", &notes).Ok());
  ASSERT_TRUE(notes.has_value());
  EXPECT_EQ(notes->Namespace, "app.yaml");
  EXPECT_EQ(notes->Ignored, (std::vector<std::pair<std::string, std::string>>{{"", "extra"}}));
  set.mustGetCache("other");
  ASSERT_TRUE(set.decode(s, true, "yaml", &notes).Ok());
  EXPECT_EQ(notes->Namespace, "app.yaml,other");
  notes.reset();
  set.mustGetCache("app.yaml")->set(std::string(kContentKey), "a: &a [*a]");
  EXPECT_FALSE(set.decode(s, true, "yaml", &notes).Ok());
  EXPECT_FALSE(notes.has_value());
}

TEST(DecoderTest, ErrorsNeverCarryTheValue) {
  struct Secrets {
    std::string Password;
    std::int32_t Port = 0;
    static constexpr auto Fields() {
      return std::tuple{Field{"Password", &Secrets::Password, R"(yaml:"password")", true},
                        Field{"Port", &Secrets::Port, R"(yaml:"port")"}};
    }
  };
  const std::pair<const char*, const char*> cases[] = {
      {"password: 31415926", "'password' expected type 'string', got unconvertible type 'int'"},
      {"password: 6.02e23", "'password' expected type 'string', got unconvertible type 'float64'"},
      {"password: 18446744073709551615",
       "'password' expected type 'string', got unconvertible type 'uint64'"},
      {"password: true", "'password' expected type 'string', got unconvertible type 'bool'"},
      {"password: [31415926]", "'password' expected type 'string', got unconvertible type 'slice'"},
      {"password: {pin: 31415926}",
       "'password' expected type 'string', got unconvertible type 'map'"},
      {"port: 31415926000", "cannot parse 'port', int overflows int32"},
      {"port: 3.1415926e30", "cannot parse 'port', float64 overflows int32"},
      {"port: \"31415926\"", "'port' expected type 'int32', got unconvertible type 'string'"},
  };
  for (const auto& [doc, want] : cases) {
    SCOPED_TRACE(doc);
    Secrets s;
    const lib::base::Error err = Decoder("yaml").Decode(*ParseYamlMap(doc), s);
    EXPECT_EQ(err.Message(), std::string("1 error(s) decoding:\n\n* ") + want);
  }
}

TEST(NamespaceDecodeTest, TooDeepJsonDocumentIsEmpty) {
  const std::string deep =
      R"({"port":1,"x":)" + std::string(100000, '[') + std::string(100000, ']') + "}";
  const Value doc = *ParseJsonMap(deep);
  EXPECT_EQ(doc.kind, Value::Kind::Map);
  EXPECT_TRUE(doc.map.empty());
  EXPECT_EQ(ParseJsonMap(R"({"port":1,"x":[[]]})")->map.size(), 2u);
}

// `levels` anchors, each a list (or a map) of `width` aliases of the one before; the last is
// entered again under the key "last". The first holds `leaf` `width` times.
std::string aliasChain(int levels, int width, const std::string& leaf = "x", bool maps = false) {
  std::string doc = "port: 1\n";
  for (int level = 0; level < levels; ++level) {
    doc += "l" + std::to_string(level) + ": &a" + std::to_string(level) + (maps ? " {" : " [");
    for (int i = 0; i < width; ++i) {
      doc += i == 0 ? "" : ", ";
      if (maps) {
        doc += 'k' + std::to_string(i) + ": ";
      }
      doc += level == 0 ? leaf : "*a" + std::to_string(level - 1);
    }
    doc += maps ? "}\n" : "]\n";
  }
  return doc + "last: *a" + std::to_string(levels - 1) + "\n";
}

// Aliases name earlier nodes, so a short document can stand for an enormous or endless one. The
// documents below pass the bounds by a factor of a few, so that a reader without them still ends
// (and fails the test) within a few hundred megabytes.
TEST(NamespaceDecodeTest, AliasExpansionIsBounded) {
  const std::string nodes = "YAML document expands to more than 100000 nodes";
  const std::string text = "YAML document expands to more than 16777216 bytes of text";
  const std::string depth = "YAML document nested deeper than 1000 levels";
  const std::pair<std::string, std::string> cases[] = {
      {aliasChain(5, 10), nodes},                                     // 2.3 * 10^5 nodes
      {aliasChain(5, 10, "x", true), nodes},                          // the same in maps
      {aliasChain(3, 20, "'" + std::string(2048, 's') + "'"), text},  // 32 MiB in 17 000 nodes
      {"a: &a [*a]\n", depth},  // an alias inside its own anchor: endless
      {"a: &a {b: *a}\n", depth},
  };
  for (const auto& [doc, want] : cases) {
    SCOPED_TRACE(doc.substr(0, 200));
    auto read = ParseYamlMap(doc);
    ASSERT_FALSE(read.Ok());
    EXPECT_EQ(read.Err().Message(), want);

    // Through the namespace set, as start-up and every reload decode, the record stays as it was.
    namespaceCache set;
    set.mustGetCache("app.yaml")->set(std::string(kContentKey), doc);
    EntityServer s;
    s.Port = 7;
    const lib::base::Error err = set.decode(s, true, "yaml");
    EXPECT_EQ(err.Message(), "decode app.yaml: " + want);
    EXPECT_EQ(s.Port, 7);
  }

  // Below the bounds aliases read as the nodes they name.
  auto fine = ParseYamlMap(aliasChain(4, 10));  // 2.3 * 10^4 nodes
  ASSERT_TRUE(fine.Ok()) << fine.Err().Message();
  const Value* last = fine->Find("last");
  ASSERT_NE(last, nullptr);
  ASSERT_EQ(last->list.size(), 10u);
  ASSERT_EQ(last->list[9].list.size(), 10u);
  EXPECT_EQ(last->list[9].list[9].list[9].list[9].text, "x");
}

// A document whose own text passes a bound is refused while it is parsed: the parse stops at the
// first node past the bound, so nothing after it is read (a tail that does not parse included),
// and the counts are those of the reader: keys and entries with keys that are no text count for
// nothing. (The parser itself refuses text nested some hundred levels deep, so only aliases
// reach the depth bound.)
TEST(NamespaceDecodeTest, BoundsInTheTextRefuseWhileParsing) {
  const auto list = [](std::size_t items, std::string_view tail = "]") {
    std::string doc = "items: [";
    for (std::size_t i = 0; i < items; ++i) {
      doc += i == 0 ? "a" : ",a";
    }
    return doc.append(tail);
  };
  std::string manyKeys;
  for (int i = 0; i < 60000; ++i) {
    manyKeys.append("k").append(std::to_string(i)).append(": ").append(std::to_string(i)) += '\n';
  }
  std::string longText;
  for (int i = 0; i < 17; ++i) {
    longText.append("t").append(std::to_string(i)).append(": '").append(1 << 20, 's') += "'\n";
  }
  const std::string nodes = "YAML document expands to more than 100000 nodes";
  const std::pair<std::string, std::string> cases[] = {
      {list(1'950'000), nodes},          // 3.9 MB of one-character items
      {list(1'950'000, ""), nodes},      // the same, never closed: it does not parse
      {list(kMaxYamlNodes - 2), ""},     // with the root and the list: at the bound
      {list(kMaxYamlNodes - 1), nodes},  // one past it
      {longText, "YAML document expands to more than 16777216 bytes of text"},
      {manyKeys, ""},  // 60 000 keys and values: keys are no nodes
      {"? [k]\n: " + list(200'000).substr(7) + "\nport: 1\n", ""},  // an entry the reader skips
  };
  for (const auto& [doc, want] : cases) {
    SCOPED_TRACE(doc.substr(0, 60));
    auto read = ParseYamlMap(doc);
    if (want.empty()) {
      EXPECT_TRUE(read.Ok()) << read.Err().Message();
    } else {
      ASSERT_FALSE(read.Ok());
      EXPECT_EQ(read.Err().Message(), want);
    }
  }
  // Before any bound, a document that does not parse still reads as an empty one.
  auto broken = ParseYamlMap(list(1000, ""));
  ASSERT_TRUE(broken.Ok());
  EXPECT_TRUE(broken->map.empty());
}

TEST(NamespaceDecodeTest, DocumentsAndPlainNamespaces) {
  struct Port {
    std::int64_t Port = 0;
    std::string Name;
    static constexpr auto Fields() {
      return std::tuple{Field{"Port", &Port::Port, R"(yaml:"port")"},
                        Field{"Name", &Port::Name, R"(yaml:"name")"}};
    }
  };
  struct Case {
    const char* what;
    NamespaceMap namespaces;
    bool oneNamespace;
    std::int64_t port;
    std::string name;
    bool ok = true;
  };
  const Case cases[] = {
      {"yaml document", {{"app.yaml", {{"content", "port: 8080"}}}}, true, 8080, ""},
      {"json document", {{"app.json", {{"content", R"({"port": 81})"}}}}, true, 81, ""},
      {"both markers read as yaml", {{"x.yaml.json", {{"content", "port: 82"}}}}, true, 82, ""},
      {"document without content is skipped",
       {{"app.yaml", {}}, {"application", {{"name", "plain"}}}},
       true,
       0,
       "plain"},
      {"unparsable yaml contributes nothing",
       {{"app.yaml", {{"content", "port: [1"}}}},
       true,
       0,
       ""},
      {"plain text never fills a number",
       {{"application", {{"port", "8080"}}}},
       true,
       0,
       "",
       false},
      {"whole map keyed by namespace names",
       {{"port", {{"x", "y"}}}, {"name.yaml", {{"content", "a: 1"}}}},
       false,
       0,
       "",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    namespaceCache set;
    for (const auto& [ns, entries] : c.namespaces) {
      auto cache = set.mustGetCache(ns);
      for (const auto& [k, v] : entries) {
        cache->set(k, v);
      }
    }
    Port p;
    lib::base::Error err = set.decode(p, c.oneNamespace, "yaml");
    EXPECT_EQ(err.Ok(), c.ok) << err.Message();
    EXPECT_EQ(p.Port, c.port);
    EXPECT_EQ(p.Name, c.name);
    if (!c.ok) {
      EXPECT_NE(err.Message().find("'port'"), std::string::npos) << err.Message();
    }
  }
}

}  // namespace
}  // namespace lib::vornic

// The schema builder's exact output, the cache, and the records' JSON conversion.
#include "internal/mcp/schema.h"

#include <cstdio>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "internal/base/json.h"
#include "internal/mcp/sample_testutil.h"

namespace tarno::mcp {
namespace {

// Shapes the tools use: a nested record with every key required, a nullable record, lists
// of records and of text, a nullable flag, narrow integers.
struct Key {
  // A property named "type" beside the schema keyword "type" shows that the builder keeps the two
  // apart.
  std::string type;
  std::string fingerprint;
  static auto McpFields() {
    return std::make_tuple(Field("type", &Key::type), Field("fingerprint", &Key::fingerprint));
  }
};

// Has no McpFields(), so it becomes a record only through the RecordFields specialization below.
// That has to sit in the template's own namespace, which is why the unnamed namespace closes and
// reopens around it.
struct Machine {
  std::string id;
  int64_t vcpus = 0;
  std::optional<Key> injected_key;
  std::vector<Key> trusted_cas;
};

}  // namespace

// A record owned by another package is described from outside.
template <>
struct RecordFields<Machine> {
  static auto Get() {
    return std::make_tuple(Field("id", &Machine::id), Field("vcpus", &Machine::vcpus),
                           Field("injected_key", &Machine::injected_key),
                           Field("trusted_cas", &Machine::trusted_cas));
  }
};

// A value with a JSON form of its own: "major.minor" text.
struct Release {
  int major = 0;
  int minor = 0;
};

// The conversion templates test for a codec before anything else, so Release needs no field table.
// The specialization must come before the first use of Release in a record.
template <>
struct ValueCodec<Release> {
  static nlohmann::ordered_json JsonSchema() { return TypeSchema("string"); }
  static nlohmann::ordered_json Encode(const Release& r) {
    return std::to_string(r.major) + "." + std::to_string(r.minor);
  }
  static base::Status Decode(const nlohmann::json& j, Release& r) {
    // Both numbers must be read, so "x" is refused. The message leaves out the place because
    // FromJson puts the pointer in front of it.
    if (!j.is_string() || std::sscanf(j.get<std::string>().c_str(), "%d.%d", &r.major, &r.minor) != 2) {
      return base::Fail("want major.minor text");
    }
    return {};
  }
  // 0.0 counts as empty, which is what lets an OmitEmpty field of this type drop out of the
  // output.
  static bool Empty(const Release& r) { return r.major == 0 && r.minor == 0; }
};

namespace {

// Puts a codec value in three positions: a required field, an omitted-when-empty field and a list
// element.
struct Pinned {
  Release release;
  Release floor;
  std::vector<Release> seen;
  static auto McpFields() {
    return std::make_tuple(Field("release", &Pinned::release, "as major.minor"),
                           OmitEmpty("floor", &Pinned::floor), Field("seen", &Pinned::seen));
  }
};

// Mixes required and omittable fields over lists, nested records, optionals and plain values.
// Field order differs from no declaration order here, but it is the table below, not the struct,
// that sets the order of the output.
struct Outer {
  std::vector<Machine> machines;
  Machine machine;
  std::optional<bool> wait;
  std::optional<Key> delegation;
  std::vector<std::string> principals;
  // Narrower than int64_t, so decoding has to apply the limits 0 and 65535.
  uint16_t port = 0;
  double ratio = 0;
  std::string gate;
  static auto McpFields() {
    return std::make_tuple(Field("machines", &Outer::machines), Field("machine", &Outer::machine),
                           OmitEmpty("wait", &Outer::wait, "wait for ready (default true)"),
                           OmitEmpty("delegation", &Outer::delegation),
                           OmitEmpty("principals", &Outer::principals, "who may log in"),
                           Field("port", &Outer::port, "a \"port\" <1024> & more: ünï"),
                           OmitEmpty("ratio", &Outer::ratio), OmitEmpty("gate", &Outer::gate));
  }
};

// An empty tuple is still a valid field table: the schema has empty "properties" and no
// "required".
struct Empty {
  static auto McpFields() { return std::tuple<>(); }
};

// Has a property but none that is required, so "required" must be left out here too.
struct AllOptional {
  std::string a;
  static auto McpFields() { return std::make_tuple(OmitEmpty("a", &AllOptional::a, "x")); }
};

// Compares the dumped text rather than parsed values, so a change in key order fails as well. The
// expected strings are nested as the records are: the text for Key goes into Machine's, and
// Machine's into Outer's twice.
TEST(SchemaTest, GoldenOutput) {
  const std::string key =
      R"({"type":"object","properties":{"type":{"type":"string"},"fingerprint":{"type":"string"}},"required":["type","fingerprint"],"additionalProperties":false})";
  // Differs from `key` only in the outermost "type"; Nullable leaves the properties alone.
  const std::string nullable_key =
      R"({"type":["null","object"],"properties":{"type":{"type":"string"},"fingerprint":{"type":"string"}},"required":["type","fingerprint"],"additionalProperties":false})";
  const std::string machine =
      R"({"type":"object","properties":{"id":{"type":"string"},"vcpus":{"type":"integer"},"injected_key":)" +
      nullable_key + R"(,"trusted_cas":{"type":["null","array"],"items":)" + key +
      R"(}},"required":["id","vcpus","injected_key","trusted_cas"],"additionalProperties":false})";
  EXPECT_EQ(base::JsonDump(SchemaOf<Key>()), key);
  EXPECT_EQ(base::JsonDump(SchemaOf<Machine>()), machine);
  EXPECT_EQ(base::JsonDump(SchemaOf<Outer>()),
            R"({"type":"object","properties":{"machines":{"type":["null","array"],"items":)" +
                machine + R"(},"machine":)" + machine +
                R"x(,"wait":{"type":["null","boolean"],"description":"wait for ready (default true)"},"delegation":)x" +
                nullable_key +
                R"(,"principals":{"type":["null","array"],"description":"who may log in","items":{"type":"string"}},"port":{"type":"integer","description":"a \"port\" <1024> & more: ünï"},"ratio":{"type":"number"},"gate":{"type":"string"}},"required":["machines","machine","port"],"additionalProperties":false})");
  EXPECT_EQ(base::JsonDump(SchemaOf<Empty>()),
            R"({"type":"object","properties":{},"additionalProperties":false})");
  EXPECT_EQ(base::JsonDump(SchemaOf<AllOptional>()),
            R"({"type":"object","properties":{"a":{"type":"string","description":"x"}},"additionalProperties":false})");
}

// Takes one codec type through schema, encoding, decoding and a decoding error, to show that each
// path goes to the codec.
TEST(SchemaTest, ValuesWithACodecOfTheirOwn) {
  EXPECT_EQ(base::JsonDump(SchemaOf<Pinned>()),
            R"({"type":"object","properties":{"release":{"type":"string","description":"as major.minor"},"floor":{"type":"string"},"seen":{"type":["null","array"],"items":{"type":"string"}}},"required":["release","seen"],"additionalProperties":false})");
  // `floor` is 0.0 and so is missing from the expected text, while the list element is encoded by
  // the codec as "0.9".
  Pinned p{{1, 2}, {}, {{0, 9}}};
  EXPECT_EQ(base::JsonDump(ToJson(p)), R"({"release":"1.2","seen":["0.9"]})");
  Pinned back;
  ASSERT_TRUE(FromJson(nlohmann::json::parse(R"({"release":"3.4","floor":"1.0","seen":[]})"), back)
                  .has_value());
  EXPECT_EQ(back.release.minor, 4);
  EXPECT_EQ(back.floor.major, 1);
  // The pointer grows from "/seen" to "/0" below it, and the codec's own message follows after the
  // colon.
  auto bad = FromJson(nlohmann::json::parse(R"({"seen":["x"]})"), back);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Text(), "/seen/0: want major.minor text");
}

TEST(SchemaTest, BuilderPieces) {
  EXPECT_EQ(base::JsonDump(Nullable(TypeSchema("string"))), R"({"type":["null","string"]})");
  // The second call meets a union that already holds "null" and must not add another.
  EXPECT_EQ(base::JsonDump(Nullable(Nullable(TypeSchema("string")))),
            R"({"type":["null","string"]})");
  Schema u = {{"type", {"integer", "string"}}};
  // "null" goes in front and the other members keep their order.
  EXPECT_EQ(base::JsonDump(Nullable(u)), R"({"type":["null","integer","string"]})");
  // A schema without a "type" already admits null, so it comes back unchanged.
  EXPECT_EQ(base::JsonDump(Nullable(Schema::object())), "{}");
  EXPECT_EQ(base::JsonDump(ListSchema(TypeSchema("boolean"))),
            R"({"type":["null","array"],"items":{"type":"boolean"}})");
  // An optional list stays one union.
  EXPECT_EQ(base::JsonDump(SchemaOf<std::optional<std::vector<int>>>()),
            R"({"type":["null","array"],"items":{"type":"integer"}})");
}

TEST(SchemaCacheTest, BuildsEachSchemaOnceAndShares) {
  SchemaCache cache;
  std::vector<std::shared_ptr<const Schema>> got(8);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < got.size(); ++i) {
    // Each thread writes only its own element of `got`, so the vector needs no lock; the joins
    // below come before any read.
    threads.emplace_back([&, i] { got[i] = cache.Get<Outer>(); });
  }
  for (auto& t : threads) t.join();
  // Compares addresses, not contents: every thread must hold the same object.
  for (const auto& s : got) EXPECT_EQ(s.get(), got[0].get());
  // Only Outer was asked for. Machine and Key were built inside it without entries, so asking for
  // Key below raises the count to 2.
  EXPECT_EQ(cache.Size(), 1u);
  EXPECT_EQ(*cache.Get<Key>(), SchemaOf<Key>());
  EXPECT_EQ(cache.Size(), 2u);

  // Servers that share a cache build nothing more.
  auto shared = std::make_shared<SchemaCache>();
  // Each server is destroyed at the end of its turn while the cache lives on, so later turns find
  // the schemas of the first.
  for (int i = 0; i < 3; ++i) {
    Server s(Implementation{"t", "1"}, shared);
    testutil::AddSampleTools(s);
  }
  EXPECT_EQ(shared->Size(), 8u);  // four tools, two records each
}

TEST(RecordTest, EncodesInFieldOrderLeavingOutEmptyOptionalKeys) {
  Outer o;
  o.machine.id = "m1";
  // `port` 0, the null `injected_key` and the empty lists `machines` and `trusted_cas` are
  // declared with Field and stay. The empty OmitEmpty fields, such as `ratio` and `gate`,
  // disappear.
  EXPECT_EQ(base::JsonDump(ToJson(o)),
            R"({"machines":[],"machine":{"id":"m1","vcpus":0,"injected_key":null,"trusted_cas":[]},"port":0})");
  o.wait = false;  // present, though false: absent differs from false
  o.delegation = Key{"ssh-ed25519", "SHA256:x"};
  o.principals = {"a", "b"};
  o.port = 65535;
  o.ratio = 0.5;
  o.gate = "gate.example";
  o.machines.push_back(Machine{"m2", 2, Key{"t", "f"}, {Key{"u", "g"}}});
  // The keys follow the field table, not the order of the assignments above.
  EXPECT_EQ(base::JsonDump(ToJson(o)),
            R"({"machines":[{"id":"m2","vcpus":2,"injected_key":{"type":"t","fingerprint":"f"},"trusted_cas":[{"type":"u","fingerprint":"g"}]}],"machine":{"id":"m1","vcpus":0,"injected_key":null,"trusted_cas":[]},"wait":false,"delegation":{"type":"ssh-ed25519","fingerprint":"SHA256:x"},"principals":["a","b"],"port":65535,"ratio":0.5,"gate":"gate.example"})");
}

TEST(RecordTest, DecodesAndRoundTrips) {
  Outer o;
  // One input covers the lenient cases: null for a list and for optionals, an integer written with
  // an exponent, a whole number for a double, an absent `delegation` and an undeclared key.
  auto st = FromJson(nlohmann::json::parse(
                         R"({"machines":[{"id":"m2","vcpus":2,"injected_key":null,"trusted_cas":null}],
                             "machine":{"id":"m1","vcpus":1e1,"injected_key":{"type":"t","fingerprint":"f"},"trusted_cas":[]},
                             "wait":null,"principals":["p"],"port":443,"ratio":2,"unknown":1})"),
                     o);
  ASSERT_TRUE(st.has_value()) << st.error().Text();
  ASSERT_EQ(o.machines.size(), 1u);
  EXPECT_EQ(o.machines[0].id, "m2");
  EXPECT_FALSE(o.machines[0].injected_key.has_value());
  // 1e1 is parsed as a floating-point number, and IntegerIn takes it because its value is whole.
  EXPECT_EQ(o.machine.vcpus, 10);
  ASSERT_TRUE(o.machine.injected_key.has_value());
  EXPECT_EQ(o.machine.injected_key->fingerprint, "f");
  // An explicit null empties the optional, so it reads the same as an absent key.
  EXPECT_FALSE(o.wait.has_value());
  EXPECT_EQ(o.principals, std::vector<std::string>{"p"});
  EXPECT_EQ(o.port, 443);
  EXPECT_EQ(o.ratio, 2.0);

  Outer back;
  ASSERT_TRUE(FromJson(nlohmann::json::parse(base::JsonDump(ToJson(o))), back).has_value());
  // The records define no operator==, so their JSON forms are compared instead.
  EXPECT_EQ(ToJson(back), ToJson(o));
}

// Each case breaks one value and expects the pointer to that value. The message names kinds, not
// limits, so 65536 and -1 for a uint16_t read "want integer, got integer". In the `machines` case
// the empty object at index 0 passes, since FromJson does not insist on required keys, and the
// error is at index 1. The top-level array has an empty pointer, so its message has no prefix.
TEST(RecordTest, DecodeErrorsNameThePlace) {
  struct Case {
    std::string json;
    std::string want;
  };
  const Case cases[] = {
      {R"({"port":65536})", "/port: want integer, got integer"},
      {R"({"port":-1})", "/port: want integer, got integer"},
      {R"({"port":1.5})", "/port: want integer, got number"},
      {R"({"machine":{"vcpus":"2"}})", "/machine/vcpus: want integer, got string"},
      {R"({"machines":[{},{"id":7}]})", "/machines/1/id: want string, got integer"},
      {R"({"machine":null})", "/machine: want object, got null"},
      {R"({"wait":"yes"})", "/wait: want boolean, got string"},
      {R"([])", "want object, got array"},
  };
  for (const auto& c : cases) {
    // A new record for each case, because a failed decode can leave earlier fields already filled.
    Outer o;
    auto st = FromJson(nlohmann::json::parse(c.json), o);
    ASSERT_FALSE(st.has_value()) << c.json;
    EXPECT_EQ(st.error().Text(), c.want) << c.json;
  }
}

}  // namespace
}  // namespace tarno::mcp

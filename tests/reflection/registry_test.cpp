/*
 * Checks the run-time descriptions of types that the JSON code relies on: fields with offsets,
 * type kinds, name lookup, superclasses and enumeration names. Each structure test calls
 * registerType first and then inspects the record that StructInfo::getMutable returns. Type
 * descriptions are compared by address, because there is one shared object per type. The accessor
 * tests go the other way and use such descriptions to read and change a live object without naming
 * its field types.
 */
#include "reflection/registry.h"

#include <gtest/gtest.h>

#include <thread>

#include "reflection/visit.h"
#include "sample_types.h"

namespace {

using reflection::StructInfo;
using reflection::TypeInfo;

TEST(Registry, FieldsAreRecordedInDeclarationOrderWithTheirTypes) {
  reflection::registerType<sample::Entry>();
  const StructInfo& info = StructInfo::getMutable<sample::Entry>();
  ASSERT_EQ(info.fields.size(), 4u);
  EXPECT_EQ(info.fields[0].name, "type");
  EXPECT_EQ(info.fields[1].name, "executable");
  EXPECT_EQ(info.fields[2].name, "downloads");
  EXPECT_EQ(info.fields[3].name, "target");

  // An enumeration field records the enumeration and its integer type.
  EXPECT_EQ(info.fields[0].type, &TypeInfo::get<sample::SourceType>());
  EXPECT_EQ(info.fields[0].underlyingType, &TypeInfo::get<int>());
  EXPECT_EQ(info.fields[1].underlyingType, &TypeInfo::get<bool>());
  sample::Entry probe;
  // Measured on a live object, so the expected offset follows whatever layout the compiler chose,
  // base class and padding included.
  EXPECT_EQ(info.fields[1].offset,
            static_cast<unsigned>(reinterpret_cast<char*>(&probe.executable) - reinterpret_cast<char*>(&probe)));

  const TypeInfo& entry = TypeInfo::get<sample::Entry>();
  EXPECT_EQ(entry.size, sizeof(sample::Entry));
  EXPECT_EQ(entry.alignment, alignof(sample::Entry));
  // index() is the position of the active alternative in kind: 0 for a plain value such as a
  // string, 1 enumeration, 2 optional, 3 structure, 5 map. Reordering the alternatives breaks
  // these numbers.
  EXPECT_EQ(entry.kind.index(), 3u);
  EXPECT_EQ(TypeInfo::get<sample::SourceType>().kind.index(), 1u);
  EXPECT_EQ(TypeInfo::get<std::optional<std::string>>().kind.index(), 2u);
  EXPECT_EQ((TypeInfo::get<std::map<std::string, sample::Download>>().kind.index()), 5u);
  // Reachable types were registered too, down to the structure inside the map.
  EXPECT_EQ(StructInfo::getMutable<sample::Download>().fields.size(), 3u);
  EXPECT_EQ(TypeInfo::get<std::string>().kind.index(), 0u);
  EXPECT_NE(TypeInfo::get<std::string>().construct, nullptr);
}

TEST(Registry, RegisteringTwiceOrFromManyThreadsDescribesOnce) {
  std::vector<std::thread> threads;
  // Eight threads ask for the same type at once. Describing it a second time would append to the
  // record, giving six fields instead of three and a second entry under "name".
  for (int i = 0; i < 8; ++i) threads.emplace_back([] { reflection::registerType<sample::Manifest>(); });
  for (auto& t : threads) t.join();
  reflection::registerType<sample::Manifest>();
  const StructInfo& info = StructInfo::getMutable<sample::Manifest>();
  EXPECT_EQ(info.fields.size(), 3u);
  // Entry is registered only by way of Manifest's map, so the types reached from a structure must
  // be described once as well.
  EXPECT_EQ(StructInfo::getMutable<sample::Entry>().fields.size(), 4u);
  EXPECT_EQ(info.nameIndex.at("name").size(), 1u);
}

TEST(Registry, NameIndexIgnoresCaseAndPutsOwnNamesBeforeAliases) {
  reflection::registerType<sample::Manifest>();
  const StructInfo& info = StructInfo::getMutable<sample::Manifest>();
  const auto* byName = info.find("NAME");
  ASSERT_NE(byName, nullptr);
  // name is the third field after files and extras. The alias leads to the same index and differs
  // only in its alias flag.
  EXPECT_EQ(byName->fieldIndex, 2u);
  EXPECT_FALSE(byName->alias);
  const auto* byAlias = info.find("Title");
  ASSERT_NE(byAlias, nullptr);
  EXPECT_EQ(byAlias->fieldIndex, 2u);
  EXPECT_TRUE(byAlias->alias);
  EXPECT_EQ(info.find("nothing"), nullptr);
  EXPECT_EQ(info.fields[2].alias, "title");
}

TEST(Registry, SuperclassAndLegacyFlag) {
  reflection::registerType<sample::Derived>();
  const StructInfo& derived = StructInfo::getMutable<sample::Derived>();
  EXPECT_EQ(derived.superclass, &StructInfo::getMutable<sample::Base>());
  // The inherited field is not copied into the derived record; it is reached through superclass.
  ASSERT_EQ(derived.fields.size(), 1u);
  EXPECT_TRUE(derived.fields[0].allowLegacyNames);
}

TEST(Enumerations, NamesValuesAndLookups) {
  const auto& info = reflection::detail::enumTypeInfo<sample::SourceType>();
  EXPECT_EQ(info.name(), "SourceType");
  EXPECT_EQ(info.toString(0), "File");
  EXPECT_EQ(info.toString(2), "Link");
  EXPECT_EQ(info.toString(7), "INVALID");
  EXPECT_EQ(&info.underlyingTypeInfo(), &TypeInfo::get<int>());

  for (const char* spelling : {"File", "file", "FILE", "fIlE"}) {
    // Starts from another value, so that ending at File proves the lookup wrote it.
    sample::SourceType t = sample::SourceType::Link;
    EXPECT_TRUE(reflection::fromString(spelling, t)) << spelling;
    EXPECT_EQ(t, sample::SourceType::File);
  }
  // A failed lookup returns false and leaves the variable alone. "Files" shows that a name must
  // match as a whole, not just at its start.
  sample::SourceType unchanged = sample::SourceType::Directory;
  EXPECT_FALSE(reflection::fromString("Files", unchanged));
  EXPECT_FALSE(reflection::fromString("", unchanged));
  EXPECT_EQ(unchanged, sample::SourceType::Directory);

  // Declared texts with explicit values give just the identifier.
  const auto& level = reflection::detail::enumTypeInfo<sample::Level>();
  ASSERT_EQ(level.entries().size(), 2u);
  EXPECT_EQ(level.entries()[0].name, "Low");
  EXPECT_EQ(level.entries()[1].name, "High");
  EXPECT_EQ(level.entries()[1].value, 200);
  EXPECT_EQ(reflection::toString(sample::Level::High), "High");

  // The record lists the compiler's values, counted on from an explicit one.
  const auto& steps = reflection::enumEntries<sample::Step>();
  ASSERT_EQ(steps.size(), 3u);
  EXPECT_EQ(steps[0].value, 0);
  EXPECT_EQ(steps[1].value, 5);
  EXPECT_EQ(steps[2].value, 6);
  EXPECT_EQ(reflection::toString(static_cast<sample::Step>(6)), "Sixth");
  // 1 lies between two declared values but belongs to none, so it has no name.
  EXPECT_EQ(reflection::toString(static_cast<sample::Step>(1)), "INVALID");
}

// Has one counting overload for each kind of field in Entry. The catch-all template does not
// count, so a field that is passed on in the wrong form lowers the total below four.
struct Visitor {
  // A reference, because the visitor is passed as a temporary and its operators are const; the
  // total has to live with the caller.
  int& count;
  void operator()(const reflection::EnumAccessor& a) const {
    EXPECT_EQ(a.read(), 2u);
    EXPECT_EQ(a.toString(), "Link");
    // Turns Link, 2, into Directory, 1; the test looks for that in the object itself afterwards.
    a.write(1);
    ++count;
  }
  void operator()(const reflection::OptionalAccessor& o) const {
    EXPECT_FALSE(o);
    o.emplace();
    EXPECT_TRUE(o);
    ++count;
  }
  void operator()(const reflection::MapAccessor& m) const {
    // emplace returns an untyped pointer to the new value, so the cast must name the map's real
    // value type.
    static_cast<sample::Download*>(m.emplace("raw"))->sha1 = "ab";
    EXPECT_EQ(m.keys(), std::vector<std::string>{"raw"});
    ++count;
  }
  void operator()(bool&) const { ++count; }
  template <typename T>
  void operator()(const T&) const {}
};

TEST(Accessors, ReachValuesWithoutTheirStaticType) {
  reflection::registerType<sample::Entry>();
  sample::Entry e;
  e.type = sample::SourceType::Link;
  int visitedKinds = 0;
  const auto& info = StructInfo::getMutable<sample::Entry>();
  // Every field is reached as the object's address plus the recorded offset, with its type taken
  // from the record.
  for (const auto& field : info.fields) {
    reflection::pattern::visit(Visitor{visitedKinds}, reinterpret_cast<char*>(&e) + field.offset, *field.type);
  }
  EXPECT_EQ(visitedKinds, 4);
  EXPECT_EQ(e.type, sample::SourceType::Directory);
  EXPECT_TRUE(e.target.has_value());
  EXPECT_EQ(e.downloads.at("raw").sha1, "ab");
}

TEST(Accessors, SignedUnderlyingValuesAreSignExtended) {
  enum class Small : signed char { Minus = -1 };
  Small s = Small::Minus;
  reflection::registerType<signed char>();
  // -1 is stored as the single byte 0xFF. Reading it must repeat the sign bit up to 64 bits,
  // giving all ones; widening it as unsigned would give 255.
  EXPECT_EQ(reflection::EnumReader::read(TypeInfo::get<signed char>(), &s), ~0ULL);
}

}  // namespace

// Small reflected types that exercise every kind the registry knows.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "reflection/registry.h"

namespace sample {

REFLECTED_ENUM(SourceType, int, File = 0, Directory = 1, Link = 2);
// Declared names carry their values, spaced and not: the registry reads the bare name.
REFLECTED_ENUM(Level, unsigned char, Low = 1, High = 200);
// Values the compiler counts on from an explicit one.
REFLECTED_ENUM(Step, short, First, Fifth = 5, Sixth);

struct Download : reflection::ReflectedStruct {
  std::string sha1;
  unsigned long long size = 0;
  std::string url;
  // The text is the key used in JSON. The order of the calls becomes the order of the recorded
  // fields.
  static void reflect(reflection::StructBuilder<Download>& b) {
    b.field(&Download::sha1, "sha1");
    b.field(&Download::size, "size");
    b.field(&Download::url, "url");
  }
};

struct Entry : reflection::ReflectedStruct {
  SourceType type = SourceType::File;
  bool executable = false;
  std::map<std::string, Download> downloads;
  // Left out of the written JSON while it has no value, and emptied again by a null on reading.
  std::optional<std::string> target;
  static void reflect(reflection::StructBuilder<Entry>& b) {
    b.field(&Entry::type, "type");
    b.field(&Entry::executable, "executable");
    b.field(&Entry::downloads, "downloads");
    b.field(&Entry::target, "target");
  }
};

// One field per arithmetic type, so that each range check has a target of its own.
struct Numbers : reflection::ReflectedStruct {
  bool b = false;
  char c = 0;
  signed char sc = 0;
  unsigned char uc = 0;
  short s = 0;
  unsigned short us = 0;
  int i = 0;
  unsigned int ui = 0;
  long long ll = 0;
  unsigned long long ull = 0;
  float f = 0;
  double d = 0;
  std::string str;
  Level level = Level::Low;
  // std::vector<bool> packs its elements into bits, so none of them can be reached through a
  // bool&, unlike the elements of list.
  std::vector<bool> flags;
  std::vector<int> list;
  static void reflect(reflection::StructBuilder<Numbers>& b) {
    b.field(&Numbers::b, "b");
    b.field(&Numbers::c, "c");
    b.field(&Numbers::sc, "sc");
    b.field(&Numbers::uc, "uc");
    b.field(&Numbers::s, "s");
    b.field(&Numbers::us, "us");
    b.field(&Numbers::i, "i");
    b.field(&Numbers::ui, "ui");
    b.field(&Numbers::ll, "ll");
    b.field(&Numbers::ull, "ull");
    b.field(&Numbers::f, "f");
    b.field(&Numbers::d, "d");
    b.field(&Numbers::str, "str");
    b.field(&Numbers::level, "level");
    b.field(&Numbers::flags, "flags");
    b.field(&Numbers::list, "list");
  }
};

struct Manifest : reflection::ReflectedStruct {
  std::map<std::string, Entry> files;
  std::vector<Download> extras;
  std::string name;
  static void reflect(reflection::StructBuilder<Manifest>& b) {
    b.field(&Manifest::files, "files");
    b.field(&Manifest::extras, "extras");
    // Both "name" and "title" find this field; writing uses "name".
    b.field(&Manifest::name, "name", reflection::modifiers::addAliasName("title"));
  }
};

struct Base : reflection::ReflectedStruct {
  int inherited = 0;
  static void reflect(reflection::StructBuilder<Base>& b) { b.field(&Base::inherited, "inherited"); }
};

struct Derived : Base {
  int own = 0;
  static void reflect(reflection::StructBuilder<Derived>& b) {
    // Links to the record of Base. Without it "inherited" would be an unknown key for Derived.
    b.superclass<Base>();
    b.field(&Derived::own, "own", reflection::modifiers::allowLegacyNames);
  }
};

}  // namespace sample

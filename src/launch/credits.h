// The licence credits of the libraries this program contains, handed to the launcher core
// as one JSON document. Built once on first use (thread-safe); merges append entries whose
// (name, version) pair is new. Versions are the ones really built in or linked.
#pragma once

#include <string>
#include <vector>

#include "reflection/registry.h"

struct LicenseInfo : reflection::ReflectedStruct {
  std::string name;
  std::string version;
  std::string url;
  std::string license;

  LicenseInfo() = default;
  LicenseInfo(std::string n, std::string v, std::string u, std::string l)
      : name(std::move(n)), version(std::move(v)), url(std::move(u)), license(std::move(l)) {}

  static void reflect(reflection::StructBuilder<LicenseInfo>& b) {
    b.field(&LicenseInfo::name, "name");
    b.field(&LicenseInfo::version, "version");
    b.field(&LicenseInfo::url, "url");
    b.field(&LicenseInfo::license, "license");
  }
};

struct Credits : reflection::ReflectedStruct {
  std::vector<LicenseInfo> libraries;
  static void reflect(reflection::StructBuilder<Credits>& b) { b.field(&Credits::libraries, "libraries"); }
};

void registerLicenseTypes();
Credits& getCredits();
void mergeCredits(const char* json);
std::string getSerializedCredits();

// The built-in documents in the Credits form: every library, and those that come with libcurl.
std::string commonLicenses();
std::string curlLicenses();

void internalMergeCredits(Credits& target, const char* json);

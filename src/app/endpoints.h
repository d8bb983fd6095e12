// The outside services a program of the bundle talks to: the distribution service's
// product manifest of the "release" channel with the keys it must be signed by, and the
// error-report service. The programs use the ones they were built with; test hosts point
// them at fixtures of their own.
#pragma once

#include <string>
#include <vector>

#include "signing/keys.h"

struct Endpoints {
  std::string releaseManifestUrl;
  std::string reportScheme;  // "https" but in tests
  std::string reportHost;
  std::string reportProject;
  std::string reportKey;
  std::vector<signing::PublicKey> manifestKeys;  // none: product manifests are taken unsigned

  static Endpoints ofBuild();
};

/*
 * Copies the build_values texts into strings, beside the Java main class and two product names
 * fixed here.
 */
#include "config/build_config.h"

#include "config/build_values.h"

Config::Config()
    : version(build_values::version),
      buildTime(build_values::buildTime),
      commitId(build_values::commitId),
      manifestUrl(build_values::manifestUrl),
      helpUrl(build_values::helpUrl),
      javaMainClass("net.blockvale.launcher.Main"),
      productName("blockvale"),
      secondProductName("blockvale_vaultrun"),
      sentryHost(build_values::sentryHost),
      sentryProject(build_values::sentryProject),
      sentryKey(build_values::sentryKey),
      manifestPublicKey(build_values::manifestPublicKey) {}

// A namespace-scope const is normally local to its file; the header's extern declaration makes
// this one shared.
const Config BuildConfig;

// The update-and-start driver for a host program that supplies the net queue and a progress
// window: checks the folders, decides, and updates the bootstrap (from its bundle) or else
// the launcher core and the Java runtime. Returns 0 when everything needed was done, 1 when
// something failed and the user was told, updateFailedInstalledKept (below) when the
// installed versions can be started instead.
#pragma once

#include <string>
#include <vector>

#include "net/net_queue.h"
#include "update/product_signature.h"
#include "window/window.h"

// commonMain's result when the launcher core or the Java runtime could not be updated but
// complete installed versions of both are there: the player was told that they start, and
// the entry starts them.
constexpr int updateFailedInstalledKept = 2;

int commonMain(brelin::net::NetQueue& queue, Window* window, std::vector<std::string>& arguments);
// The same with another product-manifest URL for the "release" channel than the build's,
// and other keys its product manifests must be signed by (none: taken unsigned).
int commonMain(brelin::net::NetQueue& queue, Window* window, std::vector<std::string>& arguments,
               const std::string& releaseManifestUrl,
               const std::vector<signing::PublicKey>& trustedKeys = update::buildTrustedKeys());

/*
 * Gives the static member its one definition; the header only declares it.
 */
#include "platform/proxy_information.h"

ProxyInformation ProxyInformation::instance;

// Package versions as the updater orders them: the order is total and
// consistent (reflexive, antisymmetric, transitive), and a version padded
// with ".0" pieces is the same version. Input: three versions, one a line, as
// OTA attributes announce them.

#include "FuzzSupport.h"
#include "Package.h"
#include "Updater.h"

#include <cstdio>
#include <cstdlib>
#include <memory>

using Update::Package;
using Update::Updater;

namespace {

std::shared_ptr<Package> announced(const std::string& version) {
    auto pkg = std::make_shared<Package>();
    pkg->fromJson({{"sw_title", "app"},
                   {"sw_version", version},
                   {"sw_checksum", "0"},
                   {"sw_checksum_algorithm", "MD5"},
                   {"sw_size", 1}},
                  Package::Software);
    return pkg;
}

void fail(const char* what, const std::string& a, const std::string& b, const std::string& c) {
    std::fprintf(stderr, "%s: \"%s\" \"%s\" \"%s\"\n", what, a.c_str(), b.c_str(), c.c_str());
    std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::quietLogs();
    auto first = fuzz::firstLine(std::string(reinterpret_cast<const char*>(data), size));
    auto rest = fuzz::firstLine(first.second);
    const std::string va = first.first, vb = rest.first, vc = rest.second;
    auto a = announced(va), b = announced(vb), c = announced(vc);

    auto cmp = [](const std::shared_ptr<Package>& x, const std::shared_ptr<Package>& y) {
        const int order = Updater::compareVersions(x, y);
        if (order < -1 || order > 1)
            std::abort();
        return order;
    };
    if (cmp(a, a) != 0 || cmp(b, b) != 0)
        fail("a version differs from itself", va, vb, vc);
    if (cmp(a, b) != -cmp(b, a) || cmp(b, c) != -cmp(c, b) || cmp(a, c) != -cmp(c, a))
        fail("not antisymmetric", va, vb, vc);
    if (cmp(a, b) <= 0 && cmp(b, c) <= 0 && cmp(a, c) > 0)
        fail("not transitive", va, vb, vc);
    if (cmp(a, b) == 0 && cmp(b, c) == 0 && cmp(a, c) != 0)
        fail("equality not transitive", va, vb, vc);
    if (!a->version().empty()) {
        // Padded as announced: a leading 'v' is dropped from both alike.
        auto padded = announced(va + ".0");
        if (!padded->version().empty() && cmp(a, padded) != 0)
            fail("a trailing .0 changes the version", va, vb, vc);
    }
    return 0;
}

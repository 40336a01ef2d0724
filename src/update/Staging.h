#pragma once

#include <string>

namespace Update {

// The update staging area is shared: by default it is "/dev/shm", where every
// local user may write. The updater only ever writes into folders of its own
// below it, made fresh and never reached through a link.
namespace Staging {

// Makes the staging root usable: created 0700 when missing; an existing one
// must be a directory (a link only when root or we own it), owned by root or
// by us, and, when others may write to it, sticky, so that nobody else can
// move our folders in it. False with the reason in `why` otherwise.
bool prepareRoot(const std::string& dir, std::string& why);

} // namespace Staging
} // namespace Update

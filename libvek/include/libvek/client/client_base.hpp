// The common base of the built-in service clients. It holds nothing; it exists so that Python
// sees every built-in client as a `BaseClient`.
#pragma once

namespace libvek {

class OrvaneClientBase {};

}  // namespace libvek

// The product's version and deep-link schemes. The version comes from the build: CMakeLists.txt
// writes it once, for this file.
#include "app/product.hpp"

#ifndef PB_VERSION
#error "PB_VERSION is set by app/CMakeLists.txt"
#endif

namespace pellumbrax::app::product {

std::string_view version() { return PB_VERSION; }

const std::vector<std::string>& deep_link_schemes() {
    static const std::vector<std::string> schemes = {"pellumbrax", "vostrel", "zembrook"};
    return schemes;
}

}  // namespace pellumbrax::app::product

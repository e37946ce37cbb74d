#pragma once

#include <cstdint>

namespace FwUpd {

// A vendor/product pair; a negative field stands for "any id".
struct VidPid {
    int32_t vendor = -1;
    int32_t product = -1;

    // True when the pattern's fields are negative or equal to ours (the wildcard is the pattern's only).
    bool matches(const VidPid& pattern) const
    {
        return (pattern.vendor < 0 || pattern.vendor == vendor) && (pattern.product < 0 || pattern.product == product);
    }

    // Gives each of our negative fields the other pair's value.
    void fillFrom(const VidPid& other)
    {
        if (vendor < 0)
            vendor = other.vendor;
        if (product < 0)
            product = other.product;
    }
};

} // namespace FwUpd

// PCI device addresses as the suite writes them: segment:bus:device.function
// in hexadecimal, at most 4, 2, 2 and 2 digits.
#pragma once

#include <string>
#include <string_view>

bool pci_is_address(std::string_view text);

// The form sysfs uses ("%04x:%02x:%02x.%x"), or empty when the text is no
// address or names a device or function PCI cannot have.
std::string pci_canonical(std::string_view text);

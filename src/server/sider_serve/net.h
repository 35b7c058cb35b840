#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The LAN addresses the side servers listen on.
namespace tesvani::server::sider_serve::net {

//! One address of an interface as the system lists it.
struct InterfaceAddress {
    std::string interface;
    //! Set for IPv4 addresses (host order); none for any other family.
    std::optional<std::uint32_t> ipv4;
};

//! The interface of the default route in a /proc/net/route text (the lowest metric wins);
//! none when there is no usable default route.
std::optional<std::string> default_interface(std::string_view route_table);

//! Which addresses may be served: by default only those a LAN uses (10/8, 172.16/12,
//! 192.168/16, link-local 169.254/16); public ones too only when the settings say so.
enum class Reach { Private, Public };

//! Whether an IPv4 address (host order) may be served at `reach`: never 0.0.0.0, 127/8 or 224/4.
bool is_servable(std::uint32_t ipv4, Reach reach);

//! The servable IPv4 addresses: those of the default interface when there is one, else those of
//! every interface, in the order listed.
std::vector<std::uint32_t> choose_addresses(const std::vector<InterfaceAddress>& addresses,
                                            const std::optional<std::string>& default_name,
                                            Reach reach = Reach::Private);

//! Dotted-decimal text of an IPv4 address (host order).
std::string to_text(std::uint32_t ipv4);

//! The addresses to serve on at `reach`, read from the system (/proc/net/route and getifaddrs);
//! empty when none qualifies or the system cannot tell. Never fails.
std::vector<std::string> get_net(Reach reach);

}  // namespace tesvani::server::sider_serve::net

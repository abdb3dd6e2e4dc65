#pragma once
// Credentials written into URLs ("scheme://user:secret@host") kept out of texts that are shown,
// logged or shared. One scan finds them; what replaces them depends on who shows the text.
#include <functional>
#include <string>
#include <string_view>

namespace quillmox::base {

// Every "://" starts an authority that runs to white space, a quote, "/", "?", "#" or the end;
// when it holds "@", everything up to its last "@" (the user information) is replaced by
// `replacement(user information)`. The rest of the text is copied unchanged.
std::string replace_url_userinfo(
    std::string_view text,
    const std::function<std::string(std::string_view userinfo)>& replacement);

// "scheme://user:secret@host" → "scheme://user:***@host"; a user information without a password
// may itself be a token: "scheme://***@host".
std::string mask_url_passwords(std::string_view text);

}  // namespace quillmox::base

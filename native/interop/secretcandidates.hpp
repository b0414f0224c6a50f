// The rules of the shapes that are no key=value, tried by the walk (secretshapes.cpp) at each "://" and "jdbc:oracle:"
// of a text that holds an "@": a URL's user information (url: scheme_start, sql_server_form, is_url_end) and Oracle's
// user/secret@host (oracle, oracle_secret). What each finds depends on the text alone, never on the values around it.
// The walk settles whether a key=value inside one wins over it.
#pragma once

#include <Python.h>

#include <cstddef>
#include <optional>
#include <string_view>

#include "interop/secretchars.hpp"
#include "interop/secretscan.hpp"

namespace orvanta_native::secrets {

template <typename Char>
class Candidates {
public:
    explicit Candidates(const ScanText<Char> &text) : t_(text) {}

    // scheme://user:secret@host, at the "://" at `colon`. A URL ends at a blank, a quote, "/", "?" or "#", which a
    // URL's user information holds only percent-encoded. The user information runs to the last "@" before that end
    // (hosted databases name users "user@server"), and the secret from the first ":" in it to that "@", whatever else
    // it holds. The read ends before the next "://", whose "/" ends the URL: each character is read once.
    std::optional<ShapeMatch> url(std::size_t colon) const {
        const Char *s = t_.s;
        std::size_t n = t_.n;
        std::size_t scheme = scheme_start(colon);
        if (scheme == colon) return std::nullopt;
        std::size_t host = colon + 3;
        if (ends_with_word(s, scheme, colon, "sqlserver") && sql_server_form(host)) return std::nullopt;
        std::size_t last_at = n;
        for (std::size_t e = host; e < n && !is_url_end(s[e]); ++e)
            if (s[e] == '@') last_at = e;
        if (last_at == n) return std::nullopt;
        std::size_t p = host;
        while (p < last_at && s[p] != ':') ++p;
        if (p + 1 >= last_at) return std::nullopt;  // no ":", or "user:@host": no password to hide
        return ShapeMatch{scheme, p + 1, last_at, p + 1, last_at};
    }

    // jdbc:oracle:<driver>:user/secret@host (the secret may be double-quoted) at `j`. The user runs to the first
    // "/", and the secret to the last "@" of its blank-free stretch. Candidates in one word ("jdbc:oracle:a:" over
    // and over) share their user's end and their secret: each read is remembered, so that no character is read
    // again by the candidates after it.
    std::optional<ShapeMatch> oracle(std::size_t j) {
        const Char *s = t_.s;
        std::size_t n = t_.n;
        static constexpr std::string_view kPrefix = "jdbc:oracle:";
        if (n - j < kPrefix.size()) return std::nullopt;
        for (std::size_t k = 0; k < kPrefix.size(); ++k)
            if (lower(s[j + k]) != static_cast<Py_UCS4>(kPrefix[k])) return std::nullopt;
        std::size_t d = j + kPrefix.size();
        std::size_t w = d;
        while (w < n && is_word(s[w])) ++w;
        if (w == d || w >= n || s[w] != ':') return std::nullopt;
        std::size_t u = w + 1;
        if (!oracle_user_.covers(u)) {
            std::size_t e = u;
            while (e < n && s[e] != '/' && !is_space(s[e]) && s[e] != '@' && !is_quote(s[e])) ++e;
            oracle_user_ = Reach{u, e};
        }
        std::size_t slash = oracle_user_.end;
        if (slash >= n || s[slash] != '/') return std::nullopt;
        std::size_t p = slash + 1;
        if (p != oracle_secret_at_) {
            oracle_secret_at_ = p;
            oracle_secret_found_ = oracle_secret(p);
        }
        if (!oracle_secret_found_) return std::nullopt;
        ShapeMatch found = *oracle_secret_found_;
        found.from = j;
        return found;
    }

private:
    ScanText<Char> t_;
    // Oracle's users and Oracle's plain secrets (see oracle).
    Reach oracle_user_, oracle_secret_;
    // The secret of the last Oracle candidate by where it starts: candidates whose users end at one "/" share it.
    std::size_t oracle_secret_at_ = kNowhere;
    std::optional<ShapeMatch> oracle_secret_found_;

    // Where the scheme before the "://" at `colon` starts; `colon` when there is none (a scheme starts with a letter).
    std::size_t scheme_start(std::size_t colon) const {
        std::size_t scheme = colon;
        while (scheme > 0 && is_scheme_char(t_.s[scheme - 1])) --scheme;
        while (scheme < colon && !is_ascii_letter(t_.s[scheme])) ++scheme;
        return scheme;
    }
    // SQL Server's own form, "sqlserver://host[\\instance][:port];property=value;...", carries no user information:
    // an "@" after the ";" belongs to a property ("user=monitor@corp"), whose password the parameters find.
    bool sql_server_form(std::size_t host) const {
        const Char *s = t_.s;
        std::size_t n = t_.n;
        std::size_t e = host;
        while (e < n && !is_url_end(s[e]) && s[e] != ':' && s[e] != ';' && s[e] != '@') ++e;
        if (e < n && s[e] == ':')
            for (++e; e < n && s[e] >= '0' && s[e] <= '9';) ++e;
        return e < n && s[e] == ';';
    }
    static bool is_url_end(Py_UCS4 c) { return c == '/' || c == '?' || c == '#' || is_quote(c) || is_space(c); }

    std::optional<ShapeMatch> oracle_secret(std::size_t p) {
        const Char *s = t_.s;
        std::size_t n = t_.n;
        if (p < n && s[p] == '"') {
            // Quoted secrets do not overlap: another candidate's starts at this one's closing quote or after it.
            std::size_t e = p + 1;
            while (e < n && s[e] != '"' && !t_.line_end(s[e])) ++e;
            if (e + 1 < n && s[e] == '"' && s[e + 1] == '@') return ShapeMatch{p, p, e + 1, p + 1, e};
            return std::nullopt;
        }
        if (!oracle_secret_.covers(p)) {
            std::size_t e = p, last_at = kNowhere;
            for (; e < n && !is_space(s[e]) && !is_quote(s[e]); ++e)
                if (s[e] == '@') last_at = e;
            oracle_secret_ = Reach{p, e, last_at};
        }
        std::size_t last_at = oracle_secret_.last_at_from(p);
        if (last_at == kNowhere || last_at == p) return std::nullopt;
        return ShapeMatch{p, p, last_at, p, last_at};
    }
};

}  // namespace orvanta_native::secrets

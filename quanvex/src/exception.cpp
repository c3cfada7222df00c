#include "quanvex/exception.h"

#include <cstring>

namespace qvx::detail {

std::string qualifiedFunctionName(const char* pretty) {
    std::string s(pretty);
    // Inside a lambda GCC names the enclosing function followed by the
    // lambdas ("qvx::A::f(int)::<lambda()>"): the record names that function.
    if (auto lambda = s.find(")::<lambda"); lambda != std::string::npos) s.erase(lambda + 1);
    // Drop the template argument list that GCC appends: " [with T = ...]".
    if (auto with = s.find(" [with "); with != std::string::npos) s.erase(with);

    // The parameter list is the last balanced "(...)"; what follows it are
    // qualifiers (const, noexcept, &).
    size_t close = s.rfind(')');
    size_t open = std::string::npos;
    if (close != std::string::npos) {
        int depth = 0;
        for (size_t i = close + 1; i-- > 0;) {
            if (s[i] == ')')
                ++depth;
            else if (s[i] == '(' && --depth == 0) {
                open = i;
                break;
            }
        }
    }
    std::string head = open == std::string::npos ? s : s.substr(0, open);

    std::string prefix;
    for (const char* word : {"virtual ", "static "}) {
        if (head.rfind(word, 0) == 0) {
            prefix = word;
            head.erase(0, std::strlen(word));
        }
    }
    // The name is the last blank-separated token outside template brackets;
    // everything before it is the return type.
    int depth = 0;
    size_t start = 0;
    for (size_t i = 0; i < head.size(); ++i) {
        char c = head[i];
        if (c == '<')
            ++depth;
        else if (c == '>')
            --depth;
        else if (c == ' ' && depth == 0 && i + 1 < head.size())
            start = i + 1;
    }
    std::string name = prefix + head.substr(start);
    // GCC spells an unnamed namespace "{anonymous}"; the messages name it as
    // the language does.
    for (size_t at; (at = name.find("{anonymous}")) != std::string::npos;) {
        name.replace(at, 11, "(anonymous namespace)");
    }
    return name;
}

}  // namespace qvx::detail

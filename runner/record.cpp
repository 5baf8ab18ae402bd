/*
 * Turns a Record into one compact JSON object and reads it back. record_to_json writes every key
 * in a fixed order through add_string and add_number, with env as an array of strings;
 * record_from_json walks the text with Reader, which accepts only that shape: no whitespace, known
 * keys only, escaped strings and signed integers. Keys may come in any order, a repeated key
 * overwrites the earlier value, and a key absent from the text leaves that field of *r as the
 * caller set it.
 */
#include "record.h"

#include "text.h"

namespace {

void add_string(std::string& out, const char* key, const std::string& value) {
    // No comma while out is still the bare "{", so the first key, "id", gets none; add_number
    // always prepends one since it never comes first.
    out += out.size() > 1 ? ",\"" : "\"";
    out += key;
    out += "\":\"";
    append_json_text(out, value);
    out += '"';
}

void add_number(std::string& out, const char* key, int64_t value) {
    out += ",\"";
    out += key;
    out += "\":";
    out += std::to_string(value);
}

// A reader for exactly what record_to_json writes.
struct Reader {
    const std::string& s;
    std::size_t p = 0;

    bool eat(char c) {
        if (p < s.size() && s[p] == c) {
            ++p;
            return true;
        }
        return false;
    }

    // Fails unless the closing quote is found; a backslash at the very end also fails.
    bool string(std::string* out) {
        if (!eat('"'))
            return false;
        out->clear();
        while (p < s.size() && s[p] != '"') {
            char c = s[p++];
            if (c == '\\') {
                if (p >= s.size())
                    return false;
                c = s[p++];
                switch (c) {
                case 'n':
                    c = '\n';
                    break;
                case 'r':
                    c = '\r';
                    break;
                case 't':
                    c = '\t';
                    break;
                case 'b':
                    c = '\b';
                    break;
                case 'f':
                    c = '\f';
                    break;
                // Four hex digits become one char value.
                case 'u':
                    if (p + 4 > s.size())
                        return false;
                    c = static_cast<char>(std::stoi(s.substr(p, 4), nullptr, 16));
                    p += 4;
                    break;
                // Any other escaped character stands for itself.
                default: // '"', '\\', '/'
                    break;
                }
            }
            *out += c;
        }
        return eat('"');
    }

    // An optional '-' and a run of decimal digits, read with std::stoll; no fraction or exponent,
    // since record_to_json writes only integers.
    bool number(int64_t* out) {
        const std::size_t start = p;
        eat('-');
        while (p < s.size() && s[p] >= '0' && s[p] <= '9')
            ++p;
        if (p == start)
            return false;
        *out = std::stoll(s.substr(start, p - start));
        return true;
    }

    bool strings(std::vector<std::string>* out) {
        if (!eat('['))
            return false;
        out->clear();
        // "[]" is accepted; otherwise strings separated by commas with no trailing comma, e.g.
        // ["A=1","B=2"].
        if (eat(']'))
            return true;
        do {
            std::string item;
            if (!string(&item))
                return false;
            out->push_back(std::move(item));
        } while (eat(','));
        return eat(']');
    }
};

} // namespace

// Every field is written, even zero or empty ones, e.g. a job not yet started ends with
// "started":0,"finished":0,"exit":-1.
std::string record_to_json(const Record& r) {
    std::string out = "{";
    add_string(out, "id", r.id);
    add_string(out, "repo", r.repo);
    add_string(out, "agent", r.agent);
    add_string(out, "args", r.args);
    add_string(out, "sched", r.sched);
    out += ",\"env\":[";
    for (std::size_t i = 0; i < r.env.size(); ++i) {
        out += i ? ",\"" : "\"";
        append_json_text(out, r.env[i]);
        out += '"';
    }
    out += ']';
    add_number(out, "priority", r.priority);
    add_number(out, "submitted", r.submitted);
    add_number(out, "pid", r.pid);
    add_number(out, "started", r.started);
    add_number(out, "finished", r.finished);
    add_number(out, "exit", r.exit);
    out += '}';
    return out;
}

bool record_from_json(const std::string& text, Record* r) {
    Reader in{text};
    if (!in.eat('{'))
        return false;
    // The loop demands a key first, so "{}" fails; an unknown key rejects the whole record.
    do {
        std::string key;
        if (!in.string(&key) || !in.eat(':'))
            return false;
        bool ok = true;
        if (key == "id")
            ok = in.string(&r->id);
        else if (key == "repo")
            ok = in.string(&r->repo);
        else if (key == "agent")
            ok = in.string(&r->agent);
        else if (key == "args")
            ok = in.string(&r->args);
        else if (key == "sched")
            ok = in.string(&r->sched);
        else if (key == "env")
            ok = in.strings(&r->env);
        else if (key == "priority")
            ok = in.number(&r->priority);
        else if (key == "submitted")
            ok = in.number(&r->submitted);
        else if (key == "pid")
            ok = in.number(&r->pid);
        else if (key == "started")
            ok = in.number(&r->started);
        else if (key == "finished")
            ok = in.number(&r->finished);
        else if (key == "exit")
            ok = in.number(&r->exit);
        else
            return false;
        if (!ok)
            return false;
    } while (in.eat(','));
    return in.eat('}');
}

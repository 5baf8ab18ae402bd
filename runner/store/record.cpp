/*
 * Turns a Record into the one-line JSON object the store keeps, or into the listing form, and
 * reads the stored form back. to_json builds the text field by field through the add_ helpers,
 * writing most optional fields only when they differ from their defaults. record_from_json walks
 * the text with Reader, which accepts only what to_json produces: flat string, integer and
 * string-array values, with no spaces between tokens. A listing is written with a leading "state"
 * key, which the reader does not know, so only the stored form reads back.
 */
#include "store/record.h"

#include "json_text.h"

#include <cerrno>
#include <cstdlib>

namespace {

int hex_digit(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

void add_string(std::string& out, const char* key, const std::string& value) {
    // Only this helper checks for a first field: out holding just "{" (size 1) gets no comma.
    // to_json always starts with a string field ("state" or "id"), so the other helpers may always
    // lead with a comma.
    out += out.size() > 1 ? ",\"" : "\"";
    out += key;
    out += "\":\"";
    append_json_text(out, value);
    out += '"';
}

// Always prefixed with a comma, so it must never write the first field; std::to_string gives plain
// decimal digits with an optional minus, which is all Reader::number accepts.
void add_number(std::string& out, const char* key, int64_t value) {
    out += ",\"";
    out += key;
    out += "\":";
    out += std::to_string(value);
}

// For {"A","B"} this appends ,"key":["A","B"]; an empty vector gives [], which Reader::strings
// accepts.
void add_strings(std::string& out, const char* key, const std::vector<std::string>& values) {
    out += ",\"";
    out += key;
    out += "\":[";
    for (std::size_t i = 0; i < values.size(); ++i) {
        out += i ? ",\"" : "\"";
        append_json_text(out, values[i]);
        out += '"';
    }
    out += ']';
}

// A reader for exactly what record_to_json writes.
struct Reader {
    // The text being read, held by reference, so it must outlive the Reader; p is the index of the
    // next unread character.
    const std::string& s;
    std::size_t p = 0;

    // Consumes `c` only when it is next, so the reader never passes the end of the text and a
    // failed eat leaves p unchanged.
    bool eat(char c) {
        if (p < s.size() && s[p] == c) {
            ++p;
            return true;
        }
        return false;
    }

    bool string(std::string* out) {
        if (!eat('"'))
            return false;
        out->clear();
        while (p < s.size() && s[p] != '"') {
            char c = s[p++];
            if (c == '\\') {
                // A backslash as the last character is a damaged record.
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
                case 'u': {
                    // Only \u00XX is ever written, for control characters.
                    int value = 0;
                    for (int i = 0; i < 4; ++i) {
                        const int digit = p < s.size() ? hex_digit(s[p++]) : -1;
                        if (digit < 0)
                            return false;
                        value = value * 16 + digit;
                    }
                    if (value > 0xFF)
                        return false;
                    c = static_cast<char>(value);
                    break;
                }
                // Any other escaped character stands for itself, so \" gives ".
                default: // '"', '\\', '/'
                    break;
                }
            }
            *out += c;
        }
        // A string cut off before its closing quote fails here.
        return eat('"');
    }

    bool number(int64_t* out) {
        const std::size_t start = p;
        eat('-');
        while (p < s.size() && s[p] >= '0' && s[p] <= '9')
            ++p;
        // Neither a sign nor a digit was found. A lone "-" passes this check but fails below,
        // because strtoll then reads no digits.
        if (p == start)
            return false;
        // A damaged record must read as damaged, never throw: strtoll reports a number beyond
        // the range instead.
        const std::string digits = s.substr(start, p - start);
        char* end = nullptr;
        errno = 0;
        *out = std::strtoll(digits.c_str(), &end, 10);
        // Overflow, such as 9223372036854775808, sets errno to ERANGE and is rejected.
        return errno == 0 && end != digits.c_str() && *end == '\0';
    }

    bool strings(std::vector<std::string>* out) {
        if (!eat('['))
            return false;
        out->clear();
        // An empty array reads as an empty vector.
        if (eat(']'))
            return true;
        do {
            std::string item;
            // A trailing comma before the closing bracket fails here, since the next item must
            // open with a quote.
            if (!string(&item))
                return false;
            out->push_back(std::move(item));
        } while (eat(','));
        return eat(']');
    }
};

} // namespace

namespace {

// With `listed_state` set the result is the listing form: the state comes first, -e values are
// hidden, and base_env, umask and the schedule fields are left out.
std::string to_json(const Record& r, const std::string* listed_state) {
    std::string out = "{";
    if (listed_state)
        add_string(out, "state", *listed_state);
    add_string(out, "id", r.id);
    add_string(out, "repo", r.repo);
    add_string(out, "agent", r.agent);
    add_string(out, "args", r.args);
    add_string(out, "sched", r.sched);
    if (listed_state) {
        // -e values and the environment may hold secrets: a listing names the pairs only.
        std::vector<std::string> names;
        // "TOKEN=abc" lists as "TOKEN"; a pair with no '=' is listed whole, because find returns
        // npos.
        for (const std::string& pair : r.env)
            names.push_back(pair.substr(0, pair.find('=')));
        add_strings(out, "env", names);
    } else {
        add_strings(out, "env", r.env);
        add_strings(out, "base_env", r.base_env);
        add_number(out, "umask", r.umask);
    }
    add_number(out, "priority", r.priority);
    add_number(out, "submitted", r.submitted);
    add_number(out, "pid", r.pid);
    add_string(out, "boot", r.boot);
    add_number(out, "pid_start", r.pid_start);
    add_number(out, "started", r.started);
    add_number(out, "finished", r.finished);
    add_number(out, "exit", r.exit);
    add_number(out, "kill_requested", r.kill_requested);
    if (!r.slurm_job.empty())
        add_string(out, "slurm_job", r.slurm_job);
    // Only where set, so that the records of plain jobs stay as they were.
    if (!r.schedule.empty())
        add_string(out, "schedule", r.schedule);
    // A schedule's fields, and either of the other two wherever a record read back held it, so
    // that a record read and written again loses nothing.
    if (!listed_state) {
        // cron, then zone and missed whenever cron is set, so a schedule record always carries all
        // three.
        if (!r.cron.empty())
            add_string(out, "cron", r.cron);
        if (!r.cron.empty() || !r.zone.empty())
            add_string(out, "zone", r.zone);
        if (!r.cron.empty() || r.missed != 0)
            add_number(out, "missed", r.missed);
    }
    if (r.due != 0)
        add_number(out, "due", r.due);
    if (!r.args_split.empty())
        add_string(out, "args_split", r.args_split);
    if (!r.label.empty())
        add_string(out, "label", r.label);
    if (!r.after.empty())
        add_strings(out, "after", r.after);
    if (r.timeout != 0)
        add_number(out, "timeout", r.timeout);
    if (r.retries != 0)
        add_number(out, "retries", r.retries);
    if (r.attempts != 0)
        add_number(out, "attempts", r.attempts);
    if (r.timed_out != 0)
        add_number(out, "timed_out", r.timed_out);
    out += '}';
    return out;
}

} // namespace

// All other fields keep Record's defaults (empty id, exit -1, zero times), so the copy starts as
// an unsubmitted job.
Record job_settings(const Record& job) {
    Record again;
    again.repo = job.repo;
    again.agent = job.agent;
    again.args = job.args;
    again.args_split = job.args_split;
    again.priority = job.priority;
    again.env = job.env;
    again.base_env = job.base_env;
    again.umask = job.umask;
    again.label = job.label;
    return again;
}

std::string record_to_json(const Record& record) {
    return to_json(record, nullptr);
}

// The "state" key makes this text unreadable by record_from_json, which refuses unknown keys.
std::string record_listing_json(const Record& record, const std::string& state) {
    return to_json(record, &state);
}

// Fields the text lacks keep whatever `r` held before the call, so a fresh Record is needed for
// the defaults that to_json leaves out. Keys may come in any order, and a repeated key keeps its
// last value. "{}" fails because a key must follow the brace. On failure, `r` may already be
// partly filled.
bool record_from_json(const std::string& text, Record* r) {
    Reader in{text};
    if (!in.eat('{'))
        return false;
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
        else if (key == "args_split")
            ok = in.string(&r->args_split);
        else if (key == "sched")
            ok = in.string(&r->sched);
        else if (key == "env")
            ok = in.strings(&r->env);
        else if (key == "base_env")
            ok = in.strings(&r->base_env);
        else if (key == "umask")
            ok = in.number(&r->umask);
        else if (key == "kill_requested")
            ok = in.number(&r->kill_requested);
        else if (key == "priority")
            ok = in.number(&r->priority);
        else if (key == "submitted")
            ok = in.number(&r->submitted);
        else if (key == "pid")
            ok = in.number(&r->pid);
        else if (key == "boot")
            ok = in.string(&r->boot);
        else if (key == "pid_start")
            ok = in.number(&r->pid_start);
        else if (key == "started")
            ok = in.number(&r->started);
        else if (key == "finished")
            ok = in.number(&r->finished);
        else if (key == "exit")
            ok = in.number(&r->exit);
        else if (key == "slurm_job")
            ok = in.string(&r->slurm_job);
        else if (key == "schedule")
            ok = in.string(&r->schedule);
        else if (key == "cron")
            ok = in.string(&r->cron);
        else if (key == "zone")
            ok = in.string(&r->zone);
        else if (key == "due")
            ok = in.number(&r->due);
        else if (key == "missed")
            ok = in.number(&r->missed);
        else if (key == "label")
            ok = in.string(&r->label);
        else if (key == "after")
            ok = in.strings(&r->after);
        else if (key == "timeout")
            ok = in.number(&r->timeout);
        else if (key == "retries")
            ok = in.number(&r->retries);
        else if (key == "attempts")
            ok = in.number(&r->attempts);
        else if (key == "timed_out")
            ok = in.number(&r->timed_out);
        else
            return false;
        // A value of the wrong kind for its key, such as a number where a string belongs, rejects
        // the whole record.
        if (!ok)
            return false;
    } while (in.eat(','));
    // A record ends with its brace and one newline: anything after it (NUL bytes where a power
    // loss took the data) means the file is not the record that was written.
    return in.eat('}') && (in.p == text.size() || (in.p + 1 == text.size() && text[in.p] == '\n'));
}

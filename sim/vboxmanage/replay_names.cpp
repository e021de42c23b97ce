/*
 * Decides whether a recorded command and a live one are the same apart from their names, and
 * rewrites recorded text into the local names. The VM name and slot directory found by trace_names
 * tell learn which differences it may accept. match_command works on a copy of the caller's map,
 * so pairs learned from a command that fails to match are dropped with the copy. The order of the
 * pairs carries meaning, because a full map drops from a fixed position.
 */
#include "replay_names.h"

#include <ctype.h>

#include "sim_files.h"
#include "sim_text.h"

namespace {

const size_t MAX_PAIRS = 64;
// Indexes 0 to 3 are spared when the map is full: a 65th name erases index 4 and goes to the end,
// leaving 64. This must stay below MAX_PAIRS, or the erase would run past the last pair.
const size_t KEPT_PAIRS = 4;

bool is_word_char(char c) { return isalnum(static_cast<unsigned char>(c)) != 0; }

// The text with every run of digits written as one '#'.
std::string numbers_blanked(const std::string& s) {
    std::string out;
    for (size_t i = 0; i < s.size(); i++) {
        if (isdigit(static_cast<unsigned char>(s[i]))) {
            // A number's length doesn't count: "zelto_73" and "zelto_108" both become "zelto_#".
            if (out.empty() || out.back() != '#') out += '#';
            continue;
        }
        out += s[i];
    }
    return out;
}

// Two names of the same making that differ in their numbers ("zelto_73", "zelto_81"); a bare
// number is a setting, not a name.
bool differ_in_numbers_only(const std::string& a, const std::string& b) {
    if (a == b || numbers_blanked(a) != numbers_blanked(b)) return false;
    for (char c : a)
        if (!isdigit(static_cast<unsigned char>(c))) return true;
    return false;
}

std::string value_after(const std::vector<std::string>& args, const std::string& option) {
    for (size_t i = 1; i + 1 < args.size(); i++)
        if (args[i] == option) return args[i + 1];
    return "";
}

// Learns what could make recorded[i] stand for current[i].
void learn(NAME_MAP& map, const std::vector<std::string>& recorded, const std::vector<std::string>& current, size_t i,
           const TRACE_NAMES& volunteer, const std::string& local_slot) {
    const std::string& r = recorded[i];
    const std::string& c = current[i];
    const std::string& sub = recorded[0];
    // The VM name is learned once. If a later command uses another local name for it, the pair
    // stays and the match fails, whereas a description is replaced each time.
    if (!volunteer.vm.empty() && r == volunteer.vm && !map.has(r)) map.add(r, c);
    if (sub == "modifyvm" && i > 0 && recorded[i - 1] == "--description") map.add(r, c);
    if (sub == "snapshot" && i == 3 && recorded[2] == "take" && differ_in_numbers_only(r, c)) map.add(r, c);
    // Mapped first so that both paths lie in the local slot. With "/v/3" mapped to "/s/7",
    // "/v/3/disk_3.img" becomes "/s/7/disk_3.img"; against "/s/7/disk_7.img" the pair "disk_3.img"
    // to "disk_7.img" is learned.
    std::string mapped = map.apply(r);
    std::string in_slot = local_slot + "/";
    if (!local_slot.empty() && sim::starts_with(mapped, in_slot) && sim::starts_with(c, in_slot) &&
        sim::dir_name(mapped) == sim::dir_name(c) && differ_in_numbers_only(sim::base_name(mapped), sim::base_name(c)))
        map.add(sim::base_name(r), sim::base_name(c));
}

}  // namespace

void NAME_MAP::add(const std::string& from, const std::string& to) {
    for (NAME_PAIR& p : pairs) {
        if (p.from != from) continue;
        p.to = to;
        return;
    }
    // An empty name would match at every position in apply without moving it forward.
    if (from.empty() || from == to) return;
    // Every checkpoint of a long run names a new snapshot; those of old checkpoints are gone
    // from VirtualBox, so the oldest learned names make room (the slot's own come first).
    if (pairs.size() >= MAX_PAIRS) pairs.erase(pairs.begin() + KEPT_PAIRS);
    pairs.push_back({from, to});
}

bool NAME_MAP::has(const std::string& from) const {
    for (const NAME_PAIR& p : pairs)
        if (p.from == from) return true;
    return false;
}

std::string NAME_MAP::apply(const std::string& text) const {
    if (pairs.empty()) return text;
    std::string out;
    out.reserve(text.size());
    size_t i = 0;
    while (i < text.size()) {
        const NAME_PAIR* best = nullptr;
        bool after_word = i > 0 && is_word_char(text[i - 1]);
        for (const NAME_PAIR& p : pairs) {
            size_t n = p.from.size();
            if (text.compare(i, n, p.from) != 0) continue;
            if (after_word && is_word_char(p.from.front())) continue;
            // An edge is checked only where the name itself has a letter or digit there: "vm_7" is
            // left alone in "vm_73" but replaced in "vm_7.vdi", and a path starting with "/" may
            // follow a letter.
            if (i + n < text.size() && is_word_char(text[i + n]) && is_word_char(p.from.back())) continue;
            if (!best || n > best->from.size()) best = &p;
        }
        if (best) {
            out += best->to;
            i += best->from.size();
        } else {
            out += text[i++];
        }
    }
    return out;
}

TRACE_NAMES trace_names(const TRACE& trace) {
    TRACE_NAMES names;
    for (const TRACE_RECORD& r : trace.records) {
        if (r.args.empty()) continue;
        const std::string& sub = r.args[0];
        if (sub == "createvm") {
            // Overrides a name taken from an earlier command.
            names.vm = value_after(r.args, "--name");
            std::string base = value_after(r.args, "--basefolder");
            if (!base.empty()) names.slot = base;
        }
        if (names.vm.empty() && r.args.size() > 1 &&
            (sub == "showvminfo" || sub == "startvm" || sub == "modifyvm" || sub == "controlvm" || sub == "snapshot"))
            names.vm = r.args[1];
        if (names.slot.empty() && r.args.size() > 1 && sub == "showhdinfo") names.slot = sim::dir_name(r.args[1]);
        // Names found by the fallbacks don't end the scan, since a later createvm may still
        // replace them.
        if (!names.vm.empty() && !names.slot.empty() && sub == "createvm") break;
    }
    return names;
}

bool match_command(const std::vector<std::string>& recorded, const std::vector<std::string>& current,
                   const TRACE_NAMES& volunteer, const std::string& local_slot, NAME_MAP& map) {
    if (recorded.size() != current.size() || recorded.empty()) return false;
    NAME_MAP trial = map;
    for (size_t i = 0; i < recorded.size(); i++) {
        if (trial.apply(recorded[i]) == current[i]) continue;
        learn(trial, recorded, current, i, volunteer, local_slot);
        // learn may have added nothing, so the mapping is tried again before the argument counts
        // as equal.
        if (trial.apply(recorded[i]) != current[i]) return false;
    }
    map = trial;
    return true;
}

/*
 * Swaps the growing operations of a parsed template for nodes that pay for their result out of the
 * thread's current RenderLimits. Each new node evaluates its real operands once, charges what it
 * can tell from their values, then puts those values into placeholder children and lets the
 * engine's own node do the operation. Estimates made beforehand stop a huge result before it is
 * allocated, because a charge over the limit throws. The scope is found through a thread-local
 * pointer, so it must live on the thread that runs the template, and nested scopes must end in
 * reverse order. The tree is rewritten once, after parsing and before the first execution.
 */
#include "templates/jinja_limits.hpp"

#include <algorithm>
#include <limits>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <jinja/runtime.h>
#include <jinja/value.h>

namespace kavio::llama_plugin {

namespace {

// Not owned: it points at the innermost live RenderLimits object, which puts the outer one back
// when it ends. While it is null the rewritten nodes still work but charge nothing.
thread_local RenderLimits* t_current = nullptr;

// Charges between two looks at the clock (reading a thread's CPU time is a
// system call).
constexpr int64_t kChargesPerClockLook = 256;

// Memory of one list entry (a shared pointer) and of one object member.
constexpr int64_t kEntryBytes = 16;
// A list of 100 entries is thus charged 1600 bytes and an object of 100 members 4800, whatever
// they refer to.
constexpr int64_t kMemberBytes = 48;
// Text of a number as the engine writes it, at most.
constexpr int64_t kNumberBytes = 24;

// Sticks at the largest int64_t instead of wrapping to a negative size, which would pass the limit
// check. b must not be negative, or the subtraction itself overflows.
int64_t saturated_add(int64_t a, int64_t b) {
    return a > std::numeric_limits<int64_t>::max() - b ? std::numeric_limits<int64_t>::max() : a + b;
}

int64_t saturated_mul(int64_t a, int64_t b) {
    // A negative repeat count makes nothing, so it costs 0. Returning here also keeps a zero b out
    // of the division below.
    if (a <= 0 || b <= 0) return 0;
    return a > std::numeric_limits<int64_t>::max() / b ? std::numeric_limits<int64_t>::max() : a * b;
}

// Ten bytes of text held in two parts cost 10 + 2 * 48 = 106.
int64_t string_bytes(const jinja::string& s) {
    return saturated_add(static_cast<int64_t>(s.length()),
                         saturated_mul(static_cast<int64_t>(s.parts.size()), kJinjaStringPartBytes));
}

// What a value holds itself (not what its entries hold).
int64_t shallow_bytes(const jinja::value& v) {
    if (!v) return 0;
    if (jinja::is_val<jinja::value_string>(v)) return string_bytes(v->val_str);
    if (jinja::is_val<jinja::value_array>(v)) return saturated_mul(static_cast<int64_t>(v->val_arr.size()), kEntryBytes);
    if (jinja::is_val<jinja::value_object>(v)) {
        return saturated_mul(static_cast<int64_t>(v->val_obj.size()), kMemberBytes);
    }
    // Numbers and all other kinds are free here; charge_made still takes a unit of work for them.
    return 0;
}

// The text of a value as the engine writes it (a list or object as JSON,
// with indent spaces per level), bounded: the walk stops once it passes
// limit, so its cost is bounded too (entries may share one large value).
int64_t text_bytes(const jinja::value& root, int64_t indent, int64_t limit) {
    struct Item {
        const jinja::value_t* v;
        int64_t depth;
    };
    // An explicit stack rather than recursion, so a deeply nested value does not use up the
    // thread's call stack. The raw pointers stay valid because root keeps the whole value alive
    // during the walk.
    std::vector<Item> stack{{root.get(), 0}};
    int64_t total = 0;
    // A total above limit is only a lower bound of the real size. That is enough for callers that
    // pass bytes_left(), since charging such a total throws.
    while (!stack.empty() && total <= limit) {
        const Item item = stack.back();
        stack.pop_back();
        const jinja::value_t* v = item.v;
        if (v == nullptr) continue;
        // Room for the indentation and separators around one item: with indent 2, an item at depth
        // 1 gets 2 * 2 + 4 = 8 bytes.
        const int64_t lead = saturated_mul(indent, item.depth + 1) + 4;
        if (jinja::is_val<jinja::value_string>(v)) {
            // Counted at twice its length plus two, since quoting and escaping lengthen the text:
            // 5 bytes at the top level without indent count 12 + 4 = 16.
            total = saturated_add(total, saturated_add(static_cast<int64_t>(v->val_str.length()) * 2 + 2, lead));
        } else if (jinja::is_val<jinja::value_array>(v)) {
            for (const jinja::value& entry : v->val_arr) stack.push_back({entry.get(), item.depth + 1});
            total = saturated_add(total, lead);
        } else if (jinja::is_val<jinja::value_object>(v)) {
            for (const auto& [key, entry] : v->val_obj) {
                // Keys are walked as items of their own, so long keys count like any other string.
                stack.push_back({key.get(), item.depth + 1});
                stack.push_back({entry.get(), item.depth + 1});
            }
            total = saturated_add(total, lead);
        } else {
            // For [1, 2] without indent the list adds 4 and each number 24 + 4, which gives 60.
            total = saturated_add(total, kNumberBytes + lead);
        }
    }
    return total;
}

// An argument of a call: the keyword argument key, else the position-th
// positional one; nullptr when absent.
const jinja::value* argument(const std::vector<jinja::value>& args, const char* key, size_t position) {
    // Counts only the arguments without a keyword, so a keyword argument placed first does not
    // shift the positions of the others.
    size_t positional = 0;
    const jinja::value* found = nullptr;
    for (const jinja::value& a : args) {
        if (jinja::is_val<jinja::value_kwarg>(a)) {
            // The keyword wins wherever it stands, which is why the loop goes on after a
            // positional match. The pointer returned leads into args or a value it holds, so args
            // must outlive it.
            if (jinja::cast_val<jinja::value_kwarg>(a)->key == key) return &jinja::cast_val<jinja::value_kwarg>(a)->val;
        } else if (positional++ == position && found == nullptr) {
            found = &a;
        }
    }
    return found;
}

// Anything but a string counts as 24 bytes, whatever its kind; an absent or null argument counts
// as 0.
int64_t length_of(const jinja::value* v) {
    if (v == nullptr || !*v) return 0;
    if (jinja::is_val<jinja::value_string>(*v)) return static_cast<int64_t>((*v)->val_str.length());
    return kNumberBytes;
}

// What a builtin that can multiply its inputs would make, charged before
// it runs; -1 for any other builtin. input: the value it works on (a
// filter's operand, a method's object); args: the rest.
int64_t projected_bytes(const std::string& name, const jinja::value& input, const std::vector<jinja::value>& args,
                        int64_t limit) {
    if (!input) return -1;
    const bool text = jinja::is_val<jinja::value_string>(input);
    if (name == "join" && jinja::is_val<jinja::value_array>(input)) {
        const jinja::value* delimiter = argument(args, "d", 0);
        const int64_t n = static_cast<int64_t>(input->val_arr.size());
        // One delimiter fewer than items, and none for an empty list. Three 4-byte strings joined
        // by 2 bytes give 2 * 2 + 12 = 16.
        int64_t total = saturated_mul(std::max<int64_t>(n - 1, 0), length_of(delimiter));
        for (const jinja::value& item : input->val_arr) {
            total = saturated_add(total, jinja::is_val<jinja::value_string>(item)
                                             ? static_cast<int64_t>(item->val_str.length())
                                             : kNumberBytes);
            // Past the limit the exact size no longer matters, so a long list is not read to its
            // end.
            if (total > limit) break;
        }
        return total;
    }
    if (name == "replace" && text) {
        const jinja::value* old_text = argument(args, "old", 0);
        const jinja::value* new_text = argument(args, "new", 1);
        const std::string s = input->val_str.str();
        const std::string from = old_text != nullptr && jinja::is_val<jinja::value_string>(*old_text)
                                     ? (*old_text)->val_str.str()
                                     : std::string();
        // Only growth counts: a replacement shorter than the text it replaces is charged as the
        // unchanged input. Replacing "a" by "xyz" in "aaaa" gives 4 + 4 * 2 = 12.
        const int64_t grow = std::max<int64_t>(0, length_of(new_text) - static_cast<int64_t>(from.size()));
        int64_t count = 0;
        if (from.empty()) {
            // Empty search text is taken to match before each byte and at the end, so "abc" has
            // four places. It needs its own case because the search loop below would never
            // advance.
            count = static_cast<int64_t>(s.size()) + 1;
        } else {
            // The search resumes after each match, so matches do not overlap: "aa" is found once
            // in "aaa". All matches are counted, whatever further arguments the call has.
            for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + from.size())) ++count;
        }
        return saturated_add(static_cast<int64_t>(s.size()), saturated_mul(count, grow));
    }
    if (name == "indent" && text) {
        const jinja::value* width = argument(args, "width", 0);
        int64_t lead = 4;
        // A negative width adds nothing. A width given as a string is the indentation itself, so
        // the next line takes its length.
        if (width != nullptr && jinja::is_val<jinja::value_int>(*width)) lead = std::max<int64_t>(0, (*width)->as_int());
        if (width != nullptr && jinja::is_val<jinja::value_string>(*width)) lead = length_of(width);
        const std::string s = input->val_str.str();
        // The first line is counted as indented too, so "a\nb" with width 4 gives 3 + 2 * 4 = 11.
        const int64_t lines = static_cast<int64_t>(std::count(s.begin(), s.end(), '\n')) + 1;
        return saturated_add(static_cast<int64_t>(s.size()), saturated_mul(lines, lead));
    }
    if ((name == "tojson" || name == "string") && !text) {
        // Only tojson takes an indent here, by keyword or as the second positional argument;
        // string is measured without one.
        const jinja::value* indent = name == "tojson" ? argument(args, "indent", 1) : nullptr;
        const int64_t spaces = indent != nullptr && jinja::is_val<jinja::value_int>(*indent)
                                   ? std::max<int64_t>(0, (*indent)->as_int())
                                   : 0;
        return text_bytes(input, spaces, limit);
    }
    if (name == "format" && text) {
        int64_t total = static_cast<int64_t>(input->val_str.length());
        // Sums the pattern and all arguments as if each were inserted once. Keyword arguments are
        // passed on as they come.
        for (const jinja::value& a : args) total = saturated_add(total, jinja::is_val<jinja::value_string>(a)
                                                                          ? string_bytes(a->val_str)
                                                                          : text_bytes(a, 0, limit));
        return total;
    }
    return -1;
}

RenderLimits* limits() { return t_current; }

// Runs before the engine's code, with the remaining budget as the limit of the estimate. Both -1
// (no estimate) and 0 charge nothing. charge_made later adds the finished value on top, so a
// projected result counts in both charges.
void charge_projected(const std::string& name, const jinja::value& input, const std::vector<jinja::value>& args) {
    RenderLimits* l = limits();
    if (l == nullptr) return;
    const int64_t projected = projected_bytes(name, input, args, l->bytes_left());
    if (projected > 0) l->charge_bytes(projected);
}

// The unit of work also counts towards the next look at the clock, so a template that makes only
// small values is still timed. Entries are not followed: only the list or object itself is
// charged.
void charge_made(const jinja::value& made) {
    if (RenderLimits* l = limits()) {
        l->charge_work(1);
        l->charge_bytes(shallow_bytes(made));
    }
}

// A node that gives back a value set just before it is executed: the
// operands the rewritten nodes evaluated themselves, handed to the engine's
// own code for the operation.
struct given_value final : public jinja::expression {
    jinja::value value;
    std::string type() const override { return "Value"; }
    jinja::value execute_impl(jinja::context&) override { return value; }
};

// Puts a placeholder into slot and returns the node that was there, now owned by the caller. slot
// owns the placeholder; given is a plain pointer to it, valid as long as slot is not replaced. A
// null slot gives a null original and position 0.
jinja::statement_ptr take_as_given(jinja::statement_ptr& slot, given_value*& given) {
    auto holder = std::make_unique<given_value>();
    holder->pos = slot ? slot->pos : 0;
    given = holder.get();
    jinja::statement_ptr original = std::move(slot);
    slot = std::move(holder);
    return original;
}

// *, + and ~: the operands are evaluated here, the result is charged before
// (repetition, concatenation) the engine makes it.
struct charged_binary final : public jinja::binary_expression {
    // The real operands live here, while the base class's left and right own the placeholders that
    // the two pointers below refer to.
    jinja::statement_ptr real_left, real_right;
    given_value* given_left = nullptr;
    given_value* given_right = nullptr;

    // Moves the operands out of original, which cannot be executed afterwards and must be
    // discarded. They go through the base's own left and right first, so that take_as_given can
    // swap them there.
    explicit charged_binary(jinja::binary_expression& original)
        : jinja::binary_expression(original.op, nullptr, nullptr) {
        pos = original.pos;
        left = std::move(original.left);
        right = std::move(original.right);
        real_left = take_as_given(left, given_left);
        real_right = take_as_given(right, given_right);
    }

    jinja::value execute_impl(jinja::context& ctx) override {
        jinja::value l = real_left->execute(ctx);
        jinja::value r = real_right->execute(ctx);
        if (RenderLimits* limits = t_current) {
            const bool l_text = jinja::is_val<jinja::value_string>(l);
            const bool r_text = jinja::is_val<jinja::value_string>(r);
            if (op.value == "*" && (l_text || r_text) &&
                (jinja::is_val<jinja::value_int>(l) || jinja::is_val<jinja::value_int>(r))) {
                // Every copy repeats the parts as well as the text: 'ab' * 1000 with one part
                // costs 1000 * (2 + 48) = 50000 bytes.
                const jinja::value& s = l_text ? l : r;
                const int64_t n = std::max<int64_t>(0, (l_text ? r : l)->as_int());
                limits->charge_bytes(saturated_mul(n, string_bytes(s->val_str)));
            } else if (l_text || r_text) {
                const int64_t budget = limits->bytes_left();
                limits->charge_bytes(saturated_add(l_text ? string_bytes(l->val_str) : text_bytes(l, 0, budget),
                                                   r_text ? string_bytes(r->val_str) : text_bytes(r, 0, budget)));
            } else if (jinja::is_val<jinja::value_array>(l) && jinja::is_val<jinja::value_array>(r)) {
                // The new list holds the entries of both sides, so only their pointers are
                // charged, not what they point to.
                limits->charge_bytes(saturated_add(shallow_bytes(l), shallow_bytes(r)));
            }
            // Plain arithmetic pays this too, which keeps the clock checks going in a long
            // calculation.
            limits->charge_work(1);
        }
        // Filled only once both operands are evaluated: an operand may call a macro that runs this
        // same node again, and values stored earlier would be overwritten.
        given_left->value = std::move(l);
        given_right->value = std::move(r);
        jinja::value made = jinja::binary_expression::execute_impl(ctx);
        // Drops the references so that the tree, which outlives the rendering, does not keep large
        // operands alive.
        given_left->value.reset();
        given_right->value.reset();
        return made;
    }
};

// The name of a filter node (an identifier, or the callee of a call).
std::string filter_name(const jinja::statement_ptr& filter) {
    const jinja::statement* node = filter.get();
    if (jinja::is_stmt<jinja::call_expression>(filter)) {
        node = jinja::cast_stmt<jinja::call_expression>(filter)->callee.get();
    }
    // x | f and x | f(a) both give "f". Any other callee gives an empty name, which has no
    // projection, so such a filter is charged only for its result.
    const auto* id = dynamic_cast<const jinja::identifier*>(node);
    return id != nullptr ? id->val : std::string();
}

// value | filter(args): operand and arguments evaluated here, the filter's
// result charged before (when it can multiply them) or after.
struct charged_filter final : public jinja::filter_expression {
    jinja::statement_ptr real_operand;
    std::vector<jinja::statement_ptr> real_args;
    given_value* given_operand = nullptr;
    std::vector<given_value*> given_args;
    std::string name;

    // Takes the children of original, leaving it unusable. The name is read from this node's own
    // filter, since the one in original has been moved away.
    explicit charged_filter(jinja::filter_expression& original)
        : jinja::filter_expression(std::move(original.operand), std::move(original.filter)) {
        pos = original.pos;
        name = filter_name(filter);
        real_operand = take_as_given(operand, given_operand);
        if (jinja::is_stmt<jinja::call_expression>(filter)) {
            for (jinja::statement_ptr& arg : jinja::cast_stmt<jinja::call_expression>(filter)->args) {
                given_args.push_back(nullptr);
                // The arguments are swapped inside the call node that stays under filter, so the
                // engine still finds a call there with as many arguments as before.
                real_args.push_back(take_as_given(arg, given_args.back()));
            }
        }
    }

    jinja::value execute_impl(jinja::context& ctx) override {
        jinja::value input = real_operand->execute(ctx);
        std::vector<jinja::value> args;
        args.reserve(real_args.size());
        for (jinja::statement_ptr& arg : real_args) args.push_back(arg->execute(ctx));
        // Must come before the moves below, which empty input and args.
        charge_projected(name, input, args);
        given_operand->value = std::move(input);
        for (size_t i = 0; i < args.size(); ++i) given_args[i]->value = std::move(args[i]);
        jinja::value made = jinja::filter_expression::execute_impl(ctx);
        given_operand->value.reset();
        for (given_value* g : given_args) g->value.reset();
        charge_made(made);
        return made;
    }
};

// callee(args): a method of a string or list (its object bound to the
// function) charged like a filter; a macro or global function after.
struct charged_call final : public jinja::call_expression {
    jinja::statement_ptr real_callee;
    std::vector<jinja::statement_ptr> real_args;
    given_value* given_callee = nullptr;
    std::vector<given_value*> given_args;

    explicit charged_call(jinja::call_expression& original)
        : jinja::call_expression(std::move(original.callee), std::move(original.args)) {
        pos = original.pos;
        // The callee becomes a placeholder as well, so looking up a method and evaluating its
        // object happen once.
        real_callee = take_as_given(callee, given_callee);
        for (jinja::statement_ptr& arg : args) {
            given_args.push_back(nullptr);
            real_args.push_back(take_as_given(arg, given_args.back()));
        }
    }

    jinja::value execute_impl(jinja::context& ctx) override {
        // The engine's order: arguments, then the callee.
        std::vector<jinja::value> values;
        values.reserve(real_args.size());
        for (jinja::statement_ptr& arg : real_args) values.push_back(arg->execute(ctx));
        jinja::value function = real_callee->execute(ctx);
        // For s.replace(a, b) the function is named "replace" and arg0 is s, so the estimate is
        // the same as for the filter. Without a bound object there is nothing to project from.
        if (const auto* f = jinja::cast_val<jinja::value_func>(function); f != nullptr && f->arg0) {
            charge_projected(f->name, f->arg0, values);
        }
        for (size_t i = 0; i < values.size(); ++i) given_args[i]->value = std::move(values[i]);
        given_callee->value = std::move(function);
        jinja::value made = jinja::call_expression::execute_impl(ctx);
        for (given_value* g : given_args) g->value.reset();
        given_callee->value.reset();
        // For a macro this charges the text it returned, in addition to what its body charged
        // while running.
        charge_made(made);
        return made;
    }
};

void rewrite(jinja::statement_ptr& node);

void rewrite_all(jinja::statements& nodes) {
    for (jinja::statement_ptr& node : nodes) rewrite(node);
}

// The arguments of a call node whose node itself a parent reads (a filter,
// a test, a call block): rewritten, the node kept.
void rewrite_inside_call(jinja::statement_ptr& node) {
    // A bare name, as in x | trim, has no arguments and is left alone.
    if (jinja::is_stmt<jinja::call_expression>(node)) {
        auto* call = jinja::cast_stmt<jinja::call_expression>(node);
        rewrite(call->callee);
        rewrite_all(call->args);
    }
}

// Goes depth first: the children are rewritten before the node, because the charged nodes move
// them out of it. node is a reference to the parent's slot, so assigning to it replaces the node
// in the tree.
void rewrite(jinja::statement_ptr& node) {
    using namespace jinja;
    // Optional children may be empty, such as the step of a slice.
    if (!node) return;
    statement* s = node.get();
    if (auto* p = dynamic_cast<if_statement*>(s)) {
        rewrite(p->test);
        rewrite_all(p->body);
        rewrite_all(p->alternate);
    } else if (auto* p = dynamic_cast<for_statement*>(s)) {
        rewrite(p->iterable);
        rewrite_all(p->body);
        rewrite_all(p->default_block);
    } else if (auto* p = dynamic_cast<set_statement*>(s)) {
        rewrite(p->val);
        rewrite_all(p->body);
    } else if (auto* p = dynamic_cast<macro_statement*>(s)) {
        rewrite_all(p->args);
        rewrite_all(p->body);
    } else if (auto* p = dynamic_cast<member_expression*>(s)) {
        rewrite(p->object);
        // In x[expr] the property is an expression to evaluate; in x.name it is only a name.
        if (p->computed) rewrite(p->property);
    } else if (auto* p = dynamic_cast<array_literal*>(s)) {
        rewrite_all(p->val);
    } else if (auto* p = dynamic_cast<tuple_literal*>(s)) {
        rewrite_all(p->val);
    } else if (auto* p = dynamic_cast<object_literal*>(s)) {
        for (auto& [key, value] : p->val) {
            rewrite(key);
            rewrite(value);
        }
    } else if (auto* p = dynamic_cast<filter_statement*>(s)) {
        rewrite_inside_call(p->filter);
        rewrite_all(p->body);
    } else if (auto* p = dynamic_cast<select_expression*>(s)) {
        rewrite(p->lhs);
        rewrite(p->test);
    } else if (auto* p = dynamic_cast<test_expression*>(s)) {
        rewrite(p->operand);
        rewrite_inside_call(p->test);
    } else if (auto* p = dynamic_cast<unary_expression*>(s)) {
        rewrite(p->argument);
    } else if (auto* p = dynamic_cast<slice_expression*>(s)) {
        rewrite(p->start_expr);
        rewrite(p->stop_expr);
        rewrite(p->step_expr);
    } else if (auto* p = dynamic_cast<keyword_argument_expression*>(s)) {
        rewrite(p->val);
    } else if (auto* p = dynamic_cast<spread_expression*>(s)) {
        rewrite(p->argument);
    } else if (auto* p = dynamic_cast<call_statement*>(s)) {
        rewrite_inside_call(p->call);
        rewrite_all(p->caller_args);
        rewrite_all(p->body);
    } else if (auto* p = dynamic_cast<ternary_expression*>(s)) {
        rewrite(p->condition);
        rewrite(p->true_expr);
        rewrite(p->false_expr);
    } else if (auto* p = dynamic_cast<binary_expression*>(s)) {
        rewrite(p->left);
        rewrite(p->right);
        // The new node is complete before the assignment destroys the old one that p points to.
        // Other operators stay as they are, so any of them that skips its right operand still
        // does.
        if (p->op.value == "*" || p->op.value == "+" || p->op.value == "~") node = std::make_unique<charged_binary>(*p);
    } else if (auto* p = dynamic_cast<filter_expression*>(s)) {
        rewrite(p->operand);
        rewrite_inside_call(p->filter);
        // Without an operand there is nothing to evaluate first, and charged_filter would execute
        // a null node.
        if (p->operand) node = std::make_unique<charged_filter>(*p);
    } else if (auto* p = dynamic_cast<call_expression*>(s)) {
        rewrite(p->callee);
        rewrite_all(p->args);
        node = std::make_unique<charged_call>(*p);
    }
}

}  // namespace

// outer_ takes the previous scope before the body below replaces it. Charges go to the innermost
// scope only and are not passed on to outer_. CPU time is counted from here, and time the thread
// spends waiting does not add to it.
RenderLimits::RenderLimits(int64_t max_work, int64_t max_bytes, int64_t max_cpu_ms)
    : max_work_(max_work), max_bytes_(max_bytes), max_cpu_ns_(max_cpu_ms * 1000000), outer_(t_current) {
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &cpu_start_);
    t_current = this;
}

// Scopes must end in reverse order on their own thread, or t_current would point at a dead one.
RenderLimits::~RenderLimits() { t_current = outer_; }

RenderLimits* RenderLimits::current() { return t_current; }

void RenderLimits::check_time() {
    // The first look comes with the 256th charge. One long engine operation is not interrupted; an
    // overrun shows only at a later look.
    if (++charges_ % kChargesPerClockLook != 0) return;
    std::timespec now{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    // The nanosecond difference may be negative and still adds up: from 5 s 900 ms to 6 s 100 ms
    // is 1000 - 800 = 200 ms.
    const int64_t used = (now.tv_sec - cpu_start_.tv_sec) * 1000000000 + (now.tv_nsec - cpu_start_.tv_nsec);
    if (used > max_cpu_ns_) {
        throw std::runtime_error("the template's rendering takes more than " + std::to_string(max_cpu_ns_ / 1000000) +
                                 " ms of CPU time (the plugin's limit)");
    }
}

void RenderLimits::charge_work(int64_t units) {
    // Compares with what is left, so a huge charge cannot overflow a sum. Using up the limit
    // exactly is allowed: with 90 of 100 spent, 10 passes and 11 throws. A refused charge leaves
    // work_ unchanged.
    if (units > max_work_ - work_) {
        throw std::runtime_error("the template's loops and macro calls take more than " + std::to_string(max_work_) +
                                 " units of work (the plugin's limit)");
    }
    work_ += units;
    check_time();
}

void RenderLimits::charge_bytes(int64_t bytes) {
    if (bytes > max_bytes_ - bytes_) {
        throw std::runtime_error("the template's strings and lists would take more than " +
                                 std::to_string(max_bytes_) + " bytes (the plugin's limit)");
    }
    // Bytes are never given back when a value is freed, so this is the total made since the last
    // start_rendering(), not the memory in use.
    bytes_ += bytes;
    check_time();
}

// Call it once per program. A second pass would take the placeholders for operands and destroy the
// real ones along with the node it replaces.
void charge_value_growth(jinja::program& program) {
    for (jinja::statement_ptr& node : program.body) rewrite(node);
}

}  // namespace kavio::llama_plugin

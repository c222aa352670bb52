/*
 * Fills two JavaScript templates that share state on the page: the first stores each call's
 * resolve and reject under a sequence number, the second looks them up by that number, settles the
 * call and forgets both.
 */
#include "bridge/binding_script.h"

#include <fmt/format.h>

namespace velmora::bridge {

bool IsPlainIdentifier(std::string_view name) {
  if (name.empty()) return false;
  for (size_t i = 0; i < name.size(); ++i) {
    char c = name[i];
    bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == '$';
    if (!letter && !(i > 0 && c >= '0' && c <= '9')) return false;
  }
  return true;
}

std::string BindingScript(std::string_view name) {
  // The native function is kept in binding before its name is overwritten, and both handlers are
  // stored before it is called.
  return fmt::format(R"((function() {{
	const bindingName = '{}';
	const binding = window[bindingName];
	window[bindingName] = async (...args) => {{
		const me = window[bindingName];
		let errors = me['errors'];
		let callbacks = me['callbacks'];
		if (!callbacks) {{
			callbacks = new Map();
			me['callbacks'] = callbacks;
		}}
		if (!errors) {{
			errors = new Map();
			me['errors'] = errors;
		}}
		const seq = (me['lastSeq'] || 0) + 1;
		me['lastSeq'] = seq;
		const promise = new Promise((resolve, reject) => {{
			callbacks.set(seq, resolve);
			errors.set(seq, reject);
		}});
		binding(JSON.stringify({{name: bindingName, seq, args}}));
		return promise;
	}};
}})())",
                     name);
}

std::string ReplyScript(std::string_view name, int64_t seq, std::string_view error, std::string_view result) {
  // The error literal is also the test: "" is falsy, so the call resolves, and an empty result
  // makes it resolve with undefined.
  return fmt::format(R"((function() {{
	const holder = window['{0}'];
	if ({2}) {{
		holder['errors'].get({1})({2});
	}} else {{
		holder['callbacks'].get({1})({3});
	}}
	holder['callbacks'].delete({1});
	holder['errors'].delete({1});
}})())",
                     name, seq, error, result);
}

}  // namespace velmora::bridge

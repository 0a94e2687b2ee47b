#Push framework : elements per second through nested arrays(complete values read through
#handlers, and values streamed element by element into a consumer attached first), beside a
#direct recursive walk of the same json::value.
td_bench(push DEPS json)

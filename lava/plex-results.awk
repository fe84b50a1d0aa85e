# Turns plex-run's TAP stream into LAVA results, one command per line:
#
#   set NAME                      a test set begins (one per program run)
#   case NAME RESULT [VALUE UNITS] a test case, with a measurement if any
#   stop                          the test set ends
#   | LINE                        a line of the stream, to show in the log
#
# A program's own output comes nested, "# "-prefixed, before its result
# line, so its test results are gathered until that line names the program
# and are then given out as one set: each test as a case, the program's
# verdict as a case of the program's own name, and the times it printed as
# measurements, each a case named after the test that was running
# (TEST.wall_time) or, before any, after the program (PROGRAM.setup_time). The run itself ends as the case "plex-run" outside any set:
# it fails when the stream stopped short, bailed out or never began.
#
# Names keep only characters LAVA accepts in a name; anything else
# becomes "_".

function lava_name(s) {
	gsub(/[^A-Za-z0-9_.-]/, "_", s)
	return s == "" ? "_" : s
}

# The TAP result of one line (without its "ok N"/"not ok N"), as LAVA's
# pass, fail or skip. An expected failure is a pass; a failure marked TODO
# counts as skipped, as a test not yet expected to pass.
function verdict(ok, rest,   d) {
	d = ""
	if (match(rest, /#[ \t]*[A-Za-z]+/)) {
		d = toupper(substr(rest, RSTART + 1, RLENGTH - 1))
		sub(/^[ \t]+/, "", d)
	}
	if (d == "SKIP")
		return "skip"
	if (d == "TODO")
		return ok ? "pass" : "skip"
	if (d == "XFAIL" || d == "XPASS")
		return "pass"
	return ok ? "pass" : "fail"
}

# Splits "ok 12 name # DIRECTIVE" / "not ok 12 name" into R_OK, R_NAME
# and R_REST (the directive part); returns 0 when the line is no result.
function result_line(line,   n) {
	if (line ~ /^ok([ \t]|$)/) {
		R_OK = 1
		line = substr(line, 3)
	} else if (line ~ /^not ok([ \t]|$)/) {
		R_OK = 0
		line = substr(line, 7)
	} else {
		return 0
	}
	sub(/^[ \t]+/, "", line)
	sub(/^[0-9]+/, "", line)
	sub(/^[ \t]+(-[ \t]+)?/, "", line)
	R_REST = ""
	n = index(line, "#")
	if (n) {
		R_REST = substr(line, n)
		line = substr(line, 1, n - 1)
	}
	sub(/[ \t]+$/, "", line)
	R_NAME = line
	return 1
}

function reset_program() {
	ncases = 0
	running = ""
	delete case_name
	delete case_result
	delete case_value
	delete case_of_program
	delete seen
}

# of_program: the name is to follow the program's, once that is known.
function add_case(name, result, value, of_program,   n, i) {
	name = (of_program ? "\001" : "") lava_name(name)
	# A repeated name (the same test in two variants, say) keeps each
	# result apart.
	n = name
	for (i = 2; n in seen; i++)
		n = name "." i
	seen[n] = 1
	case_name[++ncases] = n
	case_result[ncases] = result
	case_value[ncases] = value
	case_of_program[ncases] = of_program
}

# "Wall time: 0.001234567s", as parallel_open_timing prints its times: a
# case of the test running then ("#  RUN  NAME ..."), with the time.
function measurement(line,   label, value) {
	if (line !~ /^[A-Za-z][A-Za-z0-9 ()_\/-]*: [0-9]+(\.[0-9]+)?s$/)
		return
	label = line
	sub(/: [0-9.]+s$/, "", label)
	value = line
	sub(/^.*: /, "", value)
	sub(/s$/, "", value)
	label = tolower(label)
	gsub(/[ ()\/]+/, "_", label)
	sub(/_+$/, "", label)
	if (running == "")
		add_case(label, "pass", value, 1)
	else
		add_case(running "." label, "pass", value, 0)
}

BEGIN {
	reset_program()
	plan = -1
	results = 0
	bailed = 0
	started = 0
}

# Every line is passed on for the log first, prefixed "| ", with anything
# that LAVA would take for a signal of the test shell defused.
{
	sub(/\r$/, "")
	shown = $0
	gsub(/<LAVA_SIGNAL_/, "<LAVA SIGNAL ", shown)
	print "| " shown
}

/^TAP version / { started = 1; next }

/^1\.\.[0-9]+/ && plan < 0 {
	plan = substr($0, 4) + 0
	next
}

/^Bail out!/ { bailed = 1; next }

# A program's nested output: its own results one level down ("# ok 1 x"),
# its measurements, and anything else, which only the log keeps.
/^# / {
	line = substr($0, 3)
	if (result_line(line)) {
		add_case(R_NAME, verdict(R_OK, R_REST), "", 0)
		running = ""
	} else if (line ~ /^#  RUN  /) {
		running = line
		sub(/^#  RUN +/, "", running)
		sub(/ \.\.\.$/, "", running)
	} else {
		measurement(line)
	}
	next
}

{
	if (!result_line($0))
		next
	results++
	prog = lava_name(R_NAME)
	print "set " prog
	for (i = 1; i <= ncases; i++) {
		n = case_name[i]
		if (case_of_program[i])
			n = prog "." substr(n, 2)
		if (case_value[i] == "")
			print "case " n " " case_result[i]
		else
			print "case " n " " case_result[i] " " case_value[i] " seconds"
	}
	# The verdict keeps the program's name even when a test has it too.
	print "case " prog " " verdict(R_OK, R_REST)
	print "stop"
	reset_program()
}

END {
	ok = started && plan >= 0 && results == plan && !bailed
	print "case plex-run " (ok ? "pass" : "fail")
}

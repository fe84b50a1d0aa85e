# Turns plex-run's results file (--results: tab-separated records, see
# runner/README.md) into LAVA results, one command per line:
#
#   set NAME                      a test set begins (one per program run)
#   case NAME RESULT [VALUE UNITS] a test case, with a measurement if any
#   stop                          the test set ends
#
# Each program run is one set: each of its tests a case, the times it
# printed as measurements, each a case named after the test that was
# running (TEST.wall_time) or, before any, after the program
# (PROGRAM.setup_time), and its verdict a case of the program's own name.
# The run itself ends as the case "plex-run" outside any set: it fails
# when the results stopped short, the run bailed out or never began.
#
# Names keep only characters LAVA accepts in a name; anything else
# becomes "_".

function lava_name(s) {
	gsub(/[^A-Za-z0-9_.-]/, "_", s)
	return s == "" ? "_" : s
}

# A result word of the file as LAVA's pass, fail or skip. An expected
# failure is a pass; a failure marked TODO counts as skipped, as a test
# not yet expected to pass.
function lava_result(word) {
	if (word == "pass" || word == "xfail" || word == "xpass")
		return "pass"
	if (word == "skip" || word == "todo")
		return "skip"
	return "fail"
}

function reset_program() {
	ncases = 0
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

BEGIN {
	FS = "\t"
	reset_program()
	started = 0
	ended = 0
	bailed = 0
}

{ sub(/\r$/, "") }

$1 == "plex-results" { started = 1; next }

$1 == "test" { add_case($4, lava_result($5), "", 0); next }

$1 == "measure" {
	if ($3 == "")
		add_case($4, "pass", $5, 1)
	else
		add_case($3 "." $4, "pass", $5, 0)
	next
}

$1 == "program" {
	prog = lava_name($2)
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
	print "case " prog " " lava_result($4)
	print "stop"
	reset_program()
	next
}

$1 == "end" { ended = 1; bailed = $2 == "bailed"; next }

END {
	ok = started && ended && !bailed
	print "case plex-run " (ok ? "pass" : "fail")
}

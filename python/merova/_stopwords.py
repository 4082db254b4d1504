"""Named stop-word lists for ``tokenize``, ``tokenize_many`` and the ``Corpus`` builders.

A list is asked for by name (``stopwords("english")`` or its code ``"en"``) and returned as
a new frozen set of lower-case words, so it can be used directly against lower-cased tokens.
"""

# Common English function words: articles, pronouns, auxiliaries and modals, prepositions,
# conjunctions, determiners and quantifiers, frequent adverbs, and the contracted forms.
_ENGLISH = """
a about above across after afterwards again against all almost alone along already also
although always am among amongst an and another any anybody anyhow anyone anything anyway
anywhere are aren't around as at
be became because become becomes becoming been before beforehand behind being below beside
besides between beyond both but by
can can't cannot could couldn't
did didn't do does doesn't doing don't done down during
each either else elsewhere enough etc even ever every everybody everyone everything everywhere
except
few for former formerly from further furthermore
had hadn't has hasn't have haven't having he he'd he'll he's hence her here here's hereafter
hereby herein hers herself him himself his how how's however
i i'd i'll i'm i've ie if in indeed instead into is isn't it it's its itself
just
least less let's like
many may maybe me meanwhile might mine more moreover most mostly much must mustn't my myself
namely neither never nevertheless next no nobody none noone nor not nothing now nowhere
of off often on once one only onto or other others otherwise ought our ours ourselves out
over own
per perhaps please
quite
rather really
same several shall shan't she she'd she'll she's should shouldn't since so some somebody
somehow someone something sometime sometimes somewhere still such
than that that's the their theirs them themselves then thence there there's thereafter
thereby therefore therein these they they'd they'll they're they've this those though through
throughout thus to together too toward towards
under unless until up upon us
very via
was wasn't we we'd we'll we're we've were weren't what what's whatever when when's whence
whenever where where's whereafter whereas whereby wherein whereupon wherever whether which
while whither who who's whoever whole whom whose why why's will with within without won't
would wouldn't
yet you you'd you'll you're you've your yours yourself yourselves
"""

_LISTS = {
    "english": frozenset(_ENGLISH.split()),
}
_ALIASES = {"en": "english"}


def stopwords(name):
    """Return the stop-word list called ``name`` ("english" or "en") as a frozenset of str.

    Raises ValueError for a name that is not known.
    """
    if not isinstance(name, str):
        raise TypeError(f"stop-word list name must be a str, got {type(name).__name__}")
    key = name.strip().lower()
    key = _ALIASES.get(key, key)
    try:
        return _LISTS[key]
    except KeyError:
        known = ", ".join(f"{k!r}" for k in sorted(list(_LISTS) + list(_ALIASES)))
        raise ValueError(f"unknown stop-word list {name!r} (known lists: {known})") from None

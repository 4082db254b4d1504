"""Quick start: what merova offers in this build, the bundled sample corpus tokenized and
encoded, then an LDA fitted on the standard library's docstrings."""

import sys
from pathlib import Path

import merova

print(f"merova {merova.__version__}")
print("registered names:")
for name in merova._merova.__all__:
    print(f"  {name}")

# Tokenize the sample corpus (one document per line) and encode it as a Corpus.
sample = Path(__file__).with_name("sample_corpus.txt")
texts = [line for line in sample.read_text(encoding="utf-8").splitlines() if line.strip()]
tokens = merova.tokenize_many(texts, stopwords="english")
corpus = merova.Corpus.from_documents(tokens)
print()
print(f"sample corpus: {sample.name}")
print(f"  {corpus!r}")
print(f"  mean document length: {corpus.doc_lengths.mean():.1f} tokens")
top = sorted(zip(corpus.word_counts.tolist(), corpus.vocabulary), key=lambda p: (-p[0], p[1]))[:8]
print("  most frequent words: " + ", ".join(f"{w} ({n})" for n, w in top))
# The same file read directly, pruned to words that occur in at least two documents.
pruned = merova.Corpus.from_text_file(str(sample), stopwords="english", min_doc_freq=2)
print(f"  read from file with min_doc_freq=2: {pruned!r}")

# Fit a topic model on a corpus every machine has: the docstrings of the standard library.
sys.path.insert(0, str(Path(__file__).parent))
from stdlib_corpus import stdlib_documents  # noqa: E402

docs = stdlib_documents()
tokens = merova.tokenize_many(docs, stopwords="english")
stdlib = merova.Corpus.from_documents(tokens, min_doc_freq=3, max_doc_fraction=0.2)
print()
print(f"standard-library docstrings: {stdlib!r}")
model = merova.LDA(12, seed=7)
model.fit(stdlib, iters=300, progress=True, progress_interval=25)
print(f"{model!r}")
for name, words in zip(model.topic_names, model.top_words(8)):
    print(f"  {name}: {' '.join(words)}")
held_out = merova.tokenize_many(texts, stopwords="english")
print(f"  perplexity of the sample corpus: {model.perplexity(held_out):.1f}")

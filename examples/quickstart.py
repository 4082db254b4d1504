"""Quick start: what merova offers in this build, then the bundled sample corpus tokenized
and encoded, with its statistics."""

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

# Fit a topic model on the sample corpus, with a progress bar, and show each topic's top words.
model = merova.LDA(4, seed=7)
model.fit(corpus, iters=500, progress=True, progress_interval=25)
print()
print(f"{model!r}, trained on {len(model.doc_names)} documents")
for name, words in zip(model.topic_names, model.top_words(8)):
    print(f"  {name}: {' '.join(words)}")
held_out = merova.tokenize_many(texts[:3], stopwords="english")
print(f"  perplexity of the first three documents: {model.perplexity(held_out):.1f}")

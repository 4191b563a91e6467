// A fetch for the player's tests that answers from a table keyed by URL or by path; any other
// URL fails as a network error would. `seen` records every request.
export function fakeFetch(routes) {
  const seen = [];
  const fetchFn = async (url, init) => {
    seen.push({ url, init });
    const route = routes[url] ?? routes[url.split('?')[0]];
    if (!route) throw new TypeError('Failed to fetch');
    const [status, body] = typeof route === 'function' ? route() : route;
    return new Response(typeof body === 'string' ? body : JSON.stringify(body), { status });
  };
  return { fetchFn, seen, routes };
}

// Any path outside the routes: the export's 404 page.
export const metadata = { title: '404: This page could not be found.' };

export default function NotFound() {
  return (
    <div className="not-found" data-not-found="">
      <h1>404</h1>
      <p>This page could not be found.</p>
    </div>
  );
}
